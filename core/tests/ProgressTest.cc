// Progress of an executing batch: what the service reports, in what order, and never after
// its reply.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "HeldOpen.h"
#include "ServiceFixture.h"
#include "core/ProgressReporter.h"

namespace HelperTest {
namespace {

using Progress = HelperShared::KolvaneHelperProtocol::RunProgress;
using Clock = std::chrono::steady_clock;

class ProgressTest : public ServiceFixture {
protected:
    struct Outcome {
        Reply reply;
        std::vector<Progress> reports;
        std::optional<std::size_t> failed;  // the operation that failed in execution
        bool reportAfterReply = false;
        Clock::duration took{};
    };

    Outcome runWithProgress(
        HelperShared::KolvaneHelperProtocol::Batch batch, const std::function<void()>& onReport = [] {}) {
        Helper::Service service(policy(), gid_);
        Outcome outcome;
        std::mutex mutex;
        bool replied = false;
        const Clock::time_point start = Clock::now();
        HelperTest::runBatch(
            service, batch,
            [&](bool success, std::optional<std::string> message, std::optional<std::size_t> failed) {
                std::lock_guard lock(mutex);
                replied = true;
                outcome.reply = {success, std::move(message)};
                outcome.failed = failed;
            },
            [&](const Progress& progress) {
                std::lock_guard lock(mutex);
                outcome.reportAfterReply = outcome.reportAfterReply || replied;
                outcome.reports.push_back(progress);
                onReport();
            });
        outcome.took = Clock::now() - start;
        return outcome;
    }
};

TEST_F(ProgressTest, ALongBatchReportsEachOperationInOrderWithGrowingCounts) {
    if (const auto why = TestSupport::HeldOpen::unavailable()) GTEST_SKIP() << *why;
    const std::string source = volume() + "/A.app";
    const std::string target = apps() + "/A.app";
    TestSupport::makeTree(source, 20, 20, 4096, uid_, gid_);
    // The copy stays in progress, its opening of one file held back, until the test has
    // seen it report several times.
    TestSupport::HeldOpen held(source + "/d10/f10");
    std::mutex mutex;
    std::condition_variable reported;
    std::size_t reports = 0;
    Outcome outcome;
    std::thread batch([&] {
        outcome = runWithProgress({{"move", source, target}, {"chown", target}, {"touch", target}}, [&] {
            std::lock_guard lock(mutex);
            ++reports;
            reported.notify_all();
        });
    });
    ASSERT_TRUE(held.waitForOpen());
    {
        std::unique_lock lock(mutex);
        const std::size_t before = reports;
        EXPECT_TRUE(reported.wait_for(lock, TestSupport::patience(), [&] { return reports >= before + 3; }));
    }
    held.release();
    batch.join();

    EXPECT_EQ(kSuccess(), outcome.reply);
    EXPECT_FALSE(outcome.reportAfterReply);
    ASSERT_GE(outcome.reports.size(), 3u);
    const char* kinds[] = {"move", "chown", "touch"};
    for (std::size_t i = 0; i < outcome.reports.size(); ++i) {
        const Progress& now = outcome.reports[i];
        ASSERT_LT(now.index, 3u);
        EXPECT_EQ(kinds[now.index], now.kind);
        EXPECT_TRUE(now.entriesTotal == 0 || now.entriesDone <= now.entriesTotal);
        EXPECT_TRUE(now.bytesTotal == 0 || now.bytesDone <= now.bytesTotal);
        if (i == 0) continue;
        const Progress& before = outcome.reports[i - 1];
        EXPECT_LE(before.index, now.index);
        // The removal of a move's source counts anew.
        if (before.index != now.index || (before.phase == "remove-source") != (now.phase == "remove-source"))
            continue;
        EXPECT_LE(before.entriesDone, now.entriesDone) << "at " << i;
        EXPECT_LE(before.bytesDone, now.bytesDone) << "at " << i;
    }
    // The reports while the copy was held show the move's counts and name its step; the
    // steps only go forward, and the other operations name none.
    const Progress& held0 = outcome.reports.front();
    EXPECT_EQ(0u, held0.index);
    EXPECT_EQ("copy", held0.phase);
    const std::vector<std::string> steps = {"copy", "sync", "remove-source"};
    std::size_t step = 0;
    for (const Progress& report : outcome.reports) {
        if (report.index != 0) {
            EXPECT_EQ("", report.phase) << report.kind;
            continue;
        }
        const auto at = std::find(steps.begin(), steps.end(), report.phase);
        ASSERT_NE(steps.end(), at) << report.phase;
        EXPECT_LE(step, static_cast<std::size_t>(at - steps.begin())) << report.phase;
        step = static_cast<std::size_t>(at - steps.begin());
    }
    const Progress& late = outcome.reports[2];
    EXPECT_GT(late.entriesDone + late.entriesTotal + late.bytesDone + late.bytesTotal, 0u);
}

TEST_F(ProgressTest, QuickOrRefusedBatchesReportNothing) {
    makeBundle(home() + "/A.app");
    const Outcome quick = runWithProgress({{"touch", home() + "/A.app"}});
    EXPECT_EQ(kSuccess(), quick.reply);
    // A batch that the machine held up past the quiet period may report; this one was not.
    if (quick.took < Helper::ProgressReporter::kQuietPeriod) {
        EXPECT_TRUE(quick.reports.empty());
    }
    const Outcome refused = runWithProgress({{"touch", canary() + "/A.app"}});
    EXPECT_FALSE(refused.reply.success);
    EXPECT_TRUE(refused.reports.empty());
}

// A caller that hears progress also hears which operation failed in execution; a refusal,
// where nothing ran, and a success name none.
TEST_F(ProgressTest, TheLastReplyNamesTheOperationThatFailedInExecution) {
    const std::string a = home() + "/A.app";
    const std::string toA = apps() + "/A.app";
    makeBundle(a);
    const Outcome failed =
        runWithProgress({{"move", a, toA}, {"touch", apps() + "/Missing.app"}, {"chown", toA}});
    EXPECT_EQ((Reply{false, "touch " + apps() + "/Missing.app: No such file or directory"}), failed.reply);
    EXPECT_EQ(std::optional<std::size_t>(1), failed.failed);
    EXPECT_EQ(std::nullopt, runWithProgress({{"touch", toA}, {"touch", canary() + "/A.app"}}).failed);
    const Outcome done = runWithProgress({{"touch", toA}});
    EXPECT_EQ(kSuccess(), done.reply);
    EXPECT_EQ(std::nullopt, done.failed);
}

}  // namespace
}  // namespace HelperTest
