// How the core says a fault of the daemon itself: one line on standard error, which the journal
// keeps, as start-up failures are said. Only for what should not happen (a front ended for a
// malformed record, an internal error that closed a connection), never per request: what a
// client did wrong is said to that client alone.
#pragma once

#include <string_view>

namespace Helper {

// "<service>: <what>", by Platform::sayFault (the front says its own as "<service> front").
// Any thread.
void sayFault(std::string_view what) noexcept;

}  // namespace Helper
