// What a call of a front's exported object throws when the core's end of the connection's
// channel has closed: the daemon is ending, and the front with it (which says so once). The
// connection ends without a reply, with no fault of its own to say.
#pragma once

#include <stdexcept>

namespace Transport {

struct CoreEnded : std::runtime_error {
    CoreEnded() : std::runtime_error("the core's channel ended") {}
};

}  // namespace Transport
