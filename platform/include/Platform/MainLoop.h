// The main thread's event loop: a queue of blocks posted from any thread, repeating
// timers and readable-descriptor watches, all run in order on the thread that runs it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace Platform {

class MainLoop {
public:
    using Block = std::function<void()>;

    // The process-wide loop; it is run by the main thread.
    static MainLoop& main();

    // Thread-safe; the block runs later, on the loop's thread, after earlier posts.
    void post(Block block);
    // Loop thread only: calls `tick` every `interval`, first after one interval.
    void addRepeatingTimer(std::chrono::duration<double> interval, Block tick);
    // Loop thread only: calls `onReadable` whenever `fd` is readable. The caller keeps
    // the fd open for as long as the watch exists.
    void watchReadable(int fd, Block onReadable);
    // Runs blocks, timers and watches; returns only after stop().
    void run();
    // Thread-safe: makes run() return after the block being run, if any.
    void stop();
    // Loop thread only, for tests: runs the blocks posted so far and returns how many ran.
    std::size_t runPending();

    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;
    MainLoop();
    ~MainLoop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Platform
