// The helper's activity record, read by the idle timer.
#pragma once

#include <chrono>
#include <cstddef>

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
        // Its operations not yet ended, the one running included.
        void setOperationsLeft(std::size_t left);

    private:
        friend struct Idle;
        explicit Batch(std::size_t left) : left_(left) {}
        bool active_ = true;
        std::size_t left_;
    };
    // Any thread. Once the process has decided to exit this never returns: the calling
    // thread waits for the end of the process, so no batch starts that could be cut.
    // `operations`: how many the batch holds.
    static Batch beginBatch(std::size_t operations);
    // The batches executing now and their operations left, for the stop's one line.
    struct Running {
        std::size_t batches = 0;
        std::size_t operationsLeft = 0;
    };
    static Running running();
    // Main thread only. If no batch is executing, marks the process as exiting (so no
    // batch can begin afterwards) and returns true; otherwise returns false.
    static bool beginExitIfNoBatch();
};

}  // namespace Helper
