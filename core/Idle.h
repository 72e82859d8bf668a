// The helper's activity record, read by the idle timer.
#pragma once

#include <chrono>

namespace Helper {

struct Idle {
    using Clock = std::chrono::system_clock;
    Idle() = delete;

    // Records activity: posts a block to the main queue that sets `last` to the time at
    // which the block runs. Returns at once; callable from any thread.
    static void touch();
    // Main thread only. Time of the last recorded activity; the first use sets it to now.
    static Clock::time_point last();

    // A batch that has begun executing. While one exists the idle exit waits.
    class Batch {
    public:
        Batch(Batch&& other) noexcept;
        Batch& operator=(Batch&&) = delete;
        ~Batch();

    private:
        friend struct Idle;
        Batch() = default;
        bool active_ = true;
    };
    // Any thread. Once the process has decided to exit this never returns: the calling
    // thread waits for the end of the process, so no batch starts that could be cut.
    static Batch beginBatch();
    // Main thread only. If no batch is executing, marks the process as exiting (so no
    // batch can begin afterwards) and returns true; otherwise returns false.
    static bool beginExitIfNoBatch();
};

}  // namespace Helper
