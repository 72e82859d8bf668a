// The activity record: what extends the helper's life, and batches that hold the exit back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Platform/MainLoop.h"
#include "core/Idle.h"
#include "core/Service.h"

namespace {

using Helper::Idle;

Helper::Service service() {
    return Helper::Service({"/nonexistent-home", 65534, {"/nonexistent-apps"}}, 65534);
}

TEST(Idle, RunRecordsActivityEvenWhenRefused) {
    Platform::MainLoop& loop = Platform::MainLoop::main();
    loop.runPending();
    const Idle::Clock::time_point start = Idle::last();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Helper::Service s = service();
    std::optional<std::string> message;
    s.run(
        std::nullopt,
        [&](bool, std::optional<std::string> m, std::optional<std::size_t>) { message = std::move(m); },
        nullptr);
    EXPECT_EQ("看不懂的请求", message.value_or(""));
    // The time is taken on the main loop, when the posted block runs, not by run() itself.
    EXPECT_EQ(start, Idle::last());
    const Idle::Clock::time_point beforeDrain = Idle::Clock::now();
    EXPECT_EQ(1u, loop.runPending());
    EXPECT_GE(Idle::last(), beforeDrain);
}

TEST(Idle, ABatchHoldsTheExitBackUntilItsReplyIsSent) {
    bool exitDuringReply = true;
    const HelperShared::PrivOp touch = HelperShared::PrivOp::touch("/nonexistent-apps/A.app");
    service().run(
        std::span<const HelperShared::PrivOp>(&touch, 1),
        [&](bool, std::optional<std::string>, std::optional<std::size_t>) {
            exitDuringReply = Idle::beginExitIfNoBatch();
        },
        nullptr);
    EXPECT_FALSE(exitDuringReply);
    {
        Idle::Batch first = Idle::beginBatch(1);
        Idle::Batch moved = std::move(first);
        EXPECT_FALSE(Idle::beginExitIfNoBatch());
    }
    Platform::MainLoop::main().runPending();

    // Once exiting, the process is ending: no batch may begin. Tried in a child process,
    // since the decision cannot be taken back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!Idle::beginExitIfNoBatch()) _exit(2);
        std::atomic<bool> began{false};
        std::thread late([&] {
            Idle::Batch batch = Idle::beginBatch(1);
            began = true;
        });
        late.detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(began ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
