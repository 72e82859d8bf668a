#include "Platform/MainLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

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

TEST(MainLoop, RepeatingTimersAndWatchesServeTogether) {
    MainLoop loop;
    int fast = 0;
    int slow = 0;
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    int readable = 0;
    loop.watchReadable(fds[0], [&] {
        char byte;
        while (::read(fds[0], &byte, 1) == 1) ++readable;
    });
    const auto start = std::chrono::steady_clock::now();
    loop.addRepeatingTimer(std::chrono::milliseconds(5), [&] {
        ++fast;
        if (fast == 3) {
            ASSERT_EQ(1, ::write(fds[1], "x", 1));
        }
    });
    loop.addRepeatingTimer(std::chrono::milliseconds(40), [&] {
        ++slow;
        // A timer added from inside a tick works like any other.
        if (slow == 1) loop.addRepeatingTimer(std::chrono::milliseconds(1), [&] { loop.stop(); });
    });
    loop.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(40));  // never early
    EXPECT_EQ(1, slow);
    EXPECT_GE(fast, 5);
    EXPECT_EQ(1, readable);
    ::close(fds[0]);
    ::close(fds[1]);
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
