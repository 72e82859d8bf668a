#include "Platform/MainLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Fd.h"
#include "TestTime.h"

namespace {

using Platform::MainLoop;

TEST(MainLoop, BlocksPostedFromManyThreadsRunOnTheLoopThreadInPostOrder) {
    MainLoop loop;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads);
    const std::thread::id loopThread = std::this_thread::get_id();
    std::atomic<int> offThread{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                loop.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread) ++offThread;
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (std::thread& poster : posters) poster.join();
    loop.post([&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(0, offThread.load());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(static_cast<std::size_t>(kPerThread), seen[t].size());
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(i, seen[t][i]);
    }
}

TEST(MainLoop, StopInsideABlockKeepsLaterBlocksForTheNextRun) {
    MainLoop loop;
    std::vector<int> order;
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
        order.push_back(2);
        loop.stop();
    });
    loop.post([&] { order.push_back(3); });
    loop.run();
    EXPECT_EQ((std::vector<int>{1, 2}), order);
    EXPECT_EQ(1u, loop.runPending());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

// Two repeating timers, a timer added from inside a tick and a watch on one loop. Only order
// and lower bounds are asserted, never how often something fired in some time: on a loaded
// machine any callback may come late, so the loop runs until it has seen everything asked for.
TEST(MainLoop, RepeatingTimersAndWatchesServeTogether) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    MainLoop loop;
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    const Platform::Fd readEnd(fds[0]), writeEnd(fds[1]);

    // What happened, in order: 'f' fast tick, 'w' byte written, 'r' byte read, 's' slow tick,
    // 'a' tick of the timer added by the first slow tick.
    std::string order;
    std::map<char, std::vector<Clock::time_point>> at;
    auto note = [&](char what) {
        order += what;
        at[what].push_back(Clock::now());
    };
    Clock::time_point addedAt;
    auto seenAll = [&] {
        const std::size_t read = order.find('r');
        return read != std::string::npos && order.find('f', read) != std::string::npos &&
               at['s'].size() >= 2 && at['a'].size() >= 2;
    };
    auto stopOnceSeenAll = [&] {
        if (seenAll()) loop.stop();
    };

    loop.watchReadable(readEnd.get(), [&] {
        char byte;
        while (::read(readEnd.get(), &byte, 1) == 1) note('r');
        stopOnceSeenAll();
    });
    const auto start = Clock::now();
    loop.addRepeatingTimer(milliseconds(5), [&] {
        note('f');
        if (at['w'].empty()) {
            ASSERT_EQ(1, ::write(writeEnd.get(), "x", 1));
            note('w');
        }
        stopOnceSeenAll();
    });
    loop.addRepeatingTimer(milliseconds(40), [&] {
        note('s');
        if (at['s'].size() == 1) {
            addedAt = Clock::now();
            loop.addRepeatingTimer(milliseconds(1), [&] {
                note('a');
                stopOnceSeenAll();
            });
        }
        stopOnceSeenAll();
    });

    // A loop that misses something would run forever: stopped from outside after a long while.
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    bool timedOut = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, TestTime::scaled(std::chrono::seconds(30)), [&] { return finished; })) {
            timedOut = true;
            loop.stop();
        }
    });
    loop.run();
    {
        const std::lock_guard lock(mutex);
        finished = true;
    }
    ended.notify_one();
    watchdog.join();

    ASSERT_FALSE(timedOut) << "not everything was served: " << order;
    // The byte written in a tick was read once, by the watch, after it was written; timers
    // kept ticking after the watch was served.
    EXPECT_EQ(1u, at['r'].size()) << order;
    EXPECT_LT(order.find('w'), order.find('r')) << order;
    // Timers served together: between two slow ticks the fast timer ticked.
    for (std::size_t s = order.find('s'), next; (next = order.find('s', s + 1)) != std::string::npos;
         s = next)
        EXPECT_NE(std::string::npos, order.substr(s, next - s).find('f')) << order;
    // Never early: the k-th tick of a timer comes at least k intervals after it was added.
    auto neverEarly = [&](char what, Clock::time_point added, milliseconds interval) {
        for (std::size_t k = 0; k < at[what].size(); ++k)
            EXPECT_GE(at[what][k] - added, interval * static_cast<int>(k + 1)) << what << " tick " << k + 1;
    };
    neverEarly('f', start, milliseconds(5));
    neverEarly('s', start, milliseconds(40));
    neverEarly('a', addedAt, milliseconds(1));
}

TEST(MainLoop, PostWakesALoopThatWaitsWithoutTimers) {
    MainLoop loop;
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.post([&] {
            ran = true;
            loop.stop();
        });
    });
    loop.run();
    poster.join();
    EXPECT_TRUE(ran);
}

}  // namespace
