#include "Platform/MainLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "Platform/Fd.h"

namespace Platform {

namespace {

using Nanos = std::chrono::nanoseconds;

// Deadlines are read with clock_gettime and waited for through poll's timeout, never a
// timerfd: a test can then compress time for the real daemon with an LD_PRELOAD clock.
Nanos monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

struct Timer {
    Nanos interval;
    Nanos deadline;
    MainLoop::Block tick;
};

struct Watch {
    int fd;
    MainLoop::Block onReadable;
};

struct LoopState {
    Fd wake;
    std::mutex mutex;
    std::deque<MainLoop::Block> posted;  // guarded by mutex
    bool stopping = false;               // guarded by mutex
    // Loop thread only.
    std::vector<Timer> timers;
    std::vector<Watch> watches;

    void signalWake() const {
        const uint64_t one = 1;
        // A full counter already means "wake up"; nothing else can fail here.
        [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
    void drainWake() const {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
    }
    bool stopRequested() {
        std::lock_guard lock(mutex);
        return stopping;
    }
};

}  // namespace

// The header names the type; its body lives here so the loop's internals stay private.
struct MainLoop::State : LoopState {};

MainLoop& MainLoop::main() {
    // Never destroyed: a timer may end the process with exit() while connection threads
    // still post to the loop, and they must not meet a destroyed object.
    static MainLoop* const loop = new MainLoop();
    return *loop;
}

MainLoop::MainLoop() : state_(std::make_unique<State>()) {
    state_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainLoop::~MainLoop() = default;

void MainLoop::post(Block block) {
    {
        std::lock_guard lock(state_->mutex);
        state_->posted.push_back(std::move(block));
    }
    state_->signalWake();
}

void MainLoop::addRepeatingTimer(std::chrono::duration<double> interval, Block tick) {
    const Nanos step = std::chrono::duration_cast<Nanos>(interval);
    state_->timers.push_back({step, monotonicNow() + step, std::move(tick)});
}

void MainLoop::watchReadable(int fd, Block onReadable) {
    state_->watches.push_back({fd, std::move(onReadable)});
}

void MainLoop::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->signalWake();
}

std::size_t MainLoop::runPending() {
    std::deque<Block> batch;
    {
        std::lock_guard lock(state_->mutex);
        batch.swap(state_->posted);
    }
    for (Block& block : batch) block();
    return batch.size();
}

namespace {

// One round: due timers, then a wait for posts, watches or the next deadline, then what
// became ready. Returns early once stop() was requested.
void runRound(LoopState& s) {
    // A slow tick is not repeated to catch up: the next deadline is one interval after it ran.
    const Nanos now = monotonicNow();
    for (std::size_t i = 0; i < s.timers.size(); ++i) {
        if (s.timers[i].deadline > now) continue;
        s.timers[i].deadline = now + s.timers[i].interval;
        MainLoop::Block tick = s.timers[i].tick;  // a copy: the tick may add timers
        tick();
        if (s.stopRequested()) return;
    }
    int timeoutMs = -1;
    const Nanos after = monotonicNow();
    for (const Timer& timer : s.timers) {
        const int64_t waitNs = std::max<int64_t>(0, (timer.deadline - after).count());
        const int64_t ms = std::min<int64_t>(INT_MAX, (waitNs + 999'999) / 1'000'000);
        if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = static_cast<int>(ms);
    }

    std::vector<pollfd> fds{{s.wake.get(), POLLIN, 0}};
    for (const Watch& watch : s.watches) fds.push_back({watch.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno == EINTR) return;
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents != 0) {
        s.drainWake();
        // Blocks posted while these run wait for the next round, so a block that posts again
        // cannot starve timers and watches.
        std::deque<MainLoop::Block> batch;
        {
            std::lock_guard lock(s.mutex);
            batch.swap(s.posted);
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]();
            if (s.stopRequested()) {
                // Blocks not yet run stay queued, in order, for a later run().
                std::lock_guard lock(s.mutex);
                s.posted.insert(s.posted.begin(), std::make_move_iterator(batch.begin() + i + 1),
                                std::make_move_iterator(batch.end()));
                return;
            }
        }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        MainLoop::Block onReadable = s.watches[i - 1].onReadable;
        onReadable();
        if (s.stopRequested()) return;
    }
}

}  // namespace

void MainLoop::run() {
    while (!state_->stopRequested()) runRound(*state_);
    // The stop is used up: a later run() serves again until the next stop().
    std::lock_guard lock(state_->mutex);
    state_->stopping = false;
}

}  // namespace Platform
