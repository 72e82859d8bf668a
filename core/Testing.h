// What tests of the core and of the front may ask of the core beyond its product interface.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "core/Listener.h"

namespace Helper::testing {

// Runs `hook` in executableOf once the executable is open, just before the last check that the
// process still runs, so that a test can end the process there; empty (the default) for none.
// Set it only while no executableOf runs.
void setBeforeLivenessCheck(std::function<void(pid_t)> hook);

}  // namespace Helper::testing

namespace Transport {

struct ListenerTesting {
    // Connections the listener admitted and that are still being served; any thread.
    static std::size_t openConnections(const Listener& listener);
    // Those of them handling a request now (from the arrival of its last byte until its last
    // reply has gone out); any thread.
    static std::size_t handlingConnections(const Listener& listener);
};

}  // namespace Transport
