// Counters of one long file operation, written by the file layer while it works and read by
// whoever reports progress (another thread). All counters only grow; a total of 0 means
// "not known (yet)". Nothing here blocks or allocates, so a reader can never slow the work.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform {

struct Progress {
    std::atomic<std::uint64_t> entriesDone{0};
    std::atomic<std::uint64_t> entriesTotal{0};
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<std::uint64_t> bytesTotal{0};

    void reset() {
        entriesDone.store(0, std::memory_order_relaxed);
        entriesTotal.store(0, std::memory_order_relaxed);
        bytesDone.store(0, std::memory_order_relaxed);
        bytesTotal.store(0, std::memory_order_relaxed);
    }
};

}  // namespace Platform
