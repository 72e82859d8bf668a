// Counters of one long file operation, written by the file layer while it works and read by
// whoever reports progress (another thread). Within a phase the counters only grow; a total
// of 0 means "not known (yet)". Removing the source of a move counts anew, in the entries:
// those removed of those copied, set before the phase is named (a release store, which a
// reader that loads the phase first sees). Nothing here blocks or allocates, so a reader can
// never slow the work.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform {

struct Progress {
    // What the operation is doing, where it has steps a user waits through after the bytes are
    // copied (a move across file systems).
    enum class Phase : std::uint8_t { Unnamed, Copying, WritingToDisk, RemovingSource };

    std::atomic<Phase> phase{Phase::Unnamed};
    std::atomic<std::uint64_t> entriesDone{0};
    std::atomic<std::uint64_t> entriesTotal{0};
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<std::uint64_t> bytesTotal{0};

    void reset() {
        phase.store(Phase::Unnamed, std::memory_order_relaxed);
        entriesDone.store(0, std::memory_order_relaxed);
        entriesTotal.store(0, std::memory_order_relaxed);
        bytesDone.store(0, std::memory_order_relaxed);
        bytesTotal.store(0, std::memory_order_relaxed);
    }
};

}  // namespace Platform
