// The writer that a user runs beside the daemon: it changes the insides of its own bundles
// while they are moved, re-owned and touched, and records what it did and whether the bundle
// was still in view at its place right after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Soak.h"

namespace Soak {

struct MutatorPlan {
    // Where each bundle to write into was when the round began, and its identity.
    struct Target {
        std::string path;
        std::string id;
        bool foreign = false;  // holds Docs/foreign, a name of another user's file
        bool onlyHop = false;  // only moves Docs/foreign about
        // Only a few changes, from a random moment on: a copy then often reads the whole
        // source unchanged, and a change may come after it (without: changed all along).
        bool burst = false;
    };
    std::vector<Target> targets;
    std::vector<Mutation> kinds;
    uint64_t seed = 0;
    uint32_t round = 0;
    int stopFd = -1;  // readable (end of file) when the writer is to stop
    int outFd = -1;   // the records go here
};

// Runs in the user's own process until stopFd says stop; returns the exit status.
int runMutator(const MutatorPlan& plan);

}  // namespace Soak
