// How a process of the daemon says a fault of its own: one line on standard error, which the
// journal keeps. Only for what should not happen (a front ended for a malformed record, a
// connection ended by an internal error), never per request: what a client did wrong is said
// to that client alone.
#pragma once

#include <string_view>

namespace Platform {

// "<who>: <what>"; the same line again right after is not repeated (a fault that recurs for
// every new connection says so once). Any thread.
void sayFault(std::string_view who, std::string_view what) noexcept;

}  // namespace Platform
