// The work pool: every job is run, whatever the other pools of the process take of the shared
// helper threads meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "WorkPool.h"

namespace {

using Platform::detail::WorkPool;
using namespace std::chrono_literals;

// Jobs that each wait, once started, until the test lets them end; what a job does on its way
// out can be given with its release.
class HeldJobs {
public:
    WorkPool::Job job() {
        return [this] {
            std::unique_lock lock(mutex_);
            const std::size_t slot = started_.size();
            started_.push_back(std::this_thread::get_id());
            released_.push_back(nullptr);
            changed_.notify_all();
            changed_.wait(lock, [&] { return all_ || released_[slot] != nullptr; });
            const std::function<void()> then = released_[slot];
            lock.unlock();
            if (then) then();
        };
    }
    // Waits until `count` jobs run; their threads in the order they started.
    std::vector<std::thread::id> waitForStarted(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
        return started_;
    }
    void release(
        std::thread::id thread, std::function<void()> then = [] {}) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < started_.size(); ++i)
            if (started_[i] == thread) released_[i] = std::move(then);
        changed_.notify_all();
    }

    // Lets every job end at once, those not yet started too.
    void releaseAll() {
        std::lock_guard lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> started_;
    std::vector<std::function<void()>> released_;
    bool all_ = false;
};

// Ends the test's pool however the test ends.
struct Joined {
    HeldJobs& held;
    std::thread& caller;
    ~Joined() {
        held.releaseAll();
        caller.join();
    }
};

// A job added while helper threads leave for another pool's share: the helper woken for it
// leaves, so does the one that added it, and the calling thread and the last helper are asleep.
// The job must still run and the pool finish, not wait for ever.
TEST(WorkPool, AJobAddedWhileHelpersLeaveForOtherPoolsStillRuns) {
    if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three helper threads at once";
    HeldJobs held;
    WorkPool pool(4, 1000);
    for (int i = 0; i < 4; ++i) pool.push(held.job());
    pool.addUnits(1000);  // three helpers start and take three of the jobs

    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    std::atomic<bool> added{false};
    std::thread caller([&] {
        pool.run();
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    });
    const Joined joined{held, caller};
    const std::vector<std::thread::id> threads = held.waitForStarted(4);
    ASSERT_EQ(4u, threads.size()) << "the pool did not start three helpers";
    std::vector<std::thread::id> helpers;
    for (const std::thread::id& id : threads)
        if (id != caller.get_id()) helpers.push_back(id);
    ASSERT_EQ(3u, helpers.size());

    // Enough other pools at work that each pool's share is one helper thread.
    std::vector<std::unique_ptr<WorkPool>> others;
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; ++i)
        others.push_back(std::make_unique<WorkPool>(1, 0));

    // Asleep in this order: a helper, the calling thread, another helper. The last helper's
    // job adds one, which wakes the thread asleep longest.
    held.release(helpers[0]);
    std::this_thread::sleep_for(100ms);
    held.release(caller.get_id());
    std::this_thread::sleep_for(100ms);
    held.release(helpers[1]);
    std::this_thread::sleep_for(100ms);
    held.release(helpers[2], [&] { pool.push([&] { added = true; }); });

    std::unique_lock lock(mutex);
    const bool done = changed.wait_for(lock, 10s, [&] { return finished; });
    lock.unlock();
    EXPECT_TRUE(done) << "the added job waits while the pool's threads sleep";
    if (done)
        EXPECT_TRUE(added);
    else
        pool.push([] {});  // a wake-up from outside, so that the test can end
}

}  // namespace
