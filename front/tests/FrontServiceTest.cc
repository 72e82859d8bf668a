// The front's exported object against the core: every batch gets through the channel exactly
// the answer the Service gives it directly, progress reports are relayed in order, and a core
// that goes away ends the call instead of answering it.
#include <sys/socket.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "ServiceFixture.h"
#include "core/Core.h"
#include "front/FrontService.h"

namespace {

using Batch = HelperShared::KolvaneHelperProtocol::Batch;
using HelperTest::Reply;
using HelperTest::ServiceFixture;

// A core serving `object` on one channel, on a thread, for `uid`.
class Core {
public:
    // `sendBuffer`: both ends' send buffers cut to this many bytes (0: as made).
    Core(uid_t uid, std::shared_ptr<Helper::BatchService> object, int sendBuffer = 0) {
        auto [front, core] = Helper::channelPair();
        for (const int fd : {front.get(), core.get()}) {
            if (sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        }
        front_ = std::move(front);
        served_ = std::async(std::launch::async, [core = std::move(core), uid, object]() mutable {
            return Helper::CoreConnection(std::move(core), uid, object, [] { return true; }).serve();
        });
    }
    ~Core() {
        if (front_) ::shutdown(front_.get(), SHUT_RDWR);
    }
    int front() const { return front_.get(); }

private:
    Platform::Fd front_;
    std::future<bool> served_;
};

Reply replyOf(HelperShared::KolvaneHelperProtocol& object, Batch batch) {
    Reply reply{false, "(no reply)"};
    object.run(std::move(batch), [&](bool success, std::optional<std::string> message) {
        reply = {success, std::move(message)};
    });
    return reply;
}

// The Service's own answer, to a batch decoded as the front decodes it.
Reply replyOf(Helper::BatchService& service, const Batch& batch) {
    Reply reply{false, "(no reply)"};
    HelperTest::runBatch(service, batch,
                         [&](bool success, std::optional<std::string> message, std::optional<std::size_t>) {
                             reply = {success, std::move(message)};
                         });
    return reply;
}

class FrontServiceTest : public ServiceFixture {};

TEST_F(FrontServiceTest, EveryBatchGetsTheServicesOwnAnswer) {
    makeBundle(home() + "/A.app", uid_, gid_);
    const std::string longName = home() + "/" + std::string(5000, 'n') + ".app";
    const std::vector<Batch> batches = {
        {{"chown", canary() + "/A.app"}},
        {{"touch", home() + "/A.app"}, {"bogus"}},
        {},
        {{}},
        Batch(1001, {"touch", home() + "/A.app"}),
        {{"touch", std::string("/Applications/A\0.app", 20)}},
        {{"touch", longName}},
        {{"move", home() + "/A.app", home() + "/A.app"}},
        {{"touch", home() + "/Absent.app"}},
    };
    Helper::Service direct(policy(), gid_);
    Core core(uid_, std::make_shared<Helper::Service>(policy(), gid_));
    Helper::FrontService front(core.front());
    const TestSupport::Manifest before = TestSupport::manifest(scratch.path());
    for (const Batch& batch : batches) {
        SCOPED_TRACE(batch.empty()      ? "(empty)"
                     : batch.size() > 2 ? "(1001)"
                     : batch[0].empty() ? "[]"
                                        : batch[0][0]);
        EXPECT_EQ(replyOf(direct, batch), replyOf(front, batch));
    }
    EXPECT_EQ(before, TestSupport::manifest(scratch.path()));
    EXPECT_EQ(HelperTest::kSuccess(), replyOf(front, {{"move", home() + "/A.app", apps() + "/A.app"}}));
    EXPECT_TRUE(TestSupport::exists(apps() + "/A.app"));
    std::string version;
    front.version([&](std::string v) { version = std::move(v); });
    EXPECT_EQ(std::string(HelperShared::HelperIDs::version), version);
}

using RunProgress = HelperShared::KolvaneHelperProtocol::RunProgress;

// Reports a fixed sequence of progress (the kinds its own guess, not the batch's), then fails
// the batch.
class Reporting final : public Helper::BatchService {
public:
    static std::vector<RunProgress> reports() {
        return {{0, "touch", 1, 10, 100, 1000, "copy"},
                {0, "touch", 10, 10, 1000, 1000, "sync"},
                {1, "touch", 7, 0, 0, 0, ""},
                {2, "touch", 1, 1, 1, 1, ""}};
    }
    void run(Operations, Reply reply, ProgressReply progress) override {
        if (!progress) return reply(false, "no progress asked", std::nullopt);
        for (const RunProgress& report : reports()) progress(report);
        reply(false, "done", 1);
    }
};

// Each report is relayed with the kind of the operation it names in the batch the front sent;
// one naming no operation of it is dropped.
TEST_F(FrontServiceTest, ProgressIsRelayedInOrderBeforeTheOutcome) {
    Core core(uid_, std::make_shared<Reporting>());
    Helper::FrontService front(core.front());
    std::vector<RunProgress> heard;
    Reply reply;
    std::optional<std::size_t> failed;
    front.runWithProgress(
        {{"move", "/home/u/A.app", "/Applications/A.app"}, {"chown", "/Applications/A.app"}},
        [&](bool success, std::optional<std::string> message, std::optional<std::size_t> at) {
            reply = {success, std::move(message)};
            failed = at;
        },
        [&](const RunProgress& p) { heard.push_back(p); });
    const std::vector<RunProgress> relayed = {{0, "move", 1, 10, 100, 1000, "copy"},
                                              {0, "move", 10, 10, 1000, 1000, "sync"},
                                              {1, "chown", 7, 0, 0, 0, ""}};
    EXPECT_EQ(relayed, heard);
    EXPECT_EQ((Reply{false, "done"}), reply);
    EXPECT_EQ(std::optional<std::size_t>(1), failed);  // the operation that failed, relayed
    EXPECT_EQ((Reply{false, "no progress asked"}), replyOf(front, {{"touch", "/Applications/A.app"}}));
}

// Answers every batch with the first path of its first operation.
class Echo final : public Helper::BatchService {
public:
    void run(Operations operations, Reply reply, ProgressReply) override {
        reply(false, operations.value().front().wire().at(1), std::nullopt);
    }
};

// Records longer than the channel's buffers take (a system with a small net.core.wmem_max)
// get through both ways, in a memfd.
TEST_F(FrontServiceTest, ARecordLongerThanTheChannelTakesGetsThroughBothWays) {
    Core core(uid_, std::make_shared<Echo>(), 64 * 1024);
    Helper::FrontService front(core.front());
    const std::string path = "/Applications/" + std::string(300 * 1024, 'n') + ".app";
    EXPECT_EQ((Reply{false, path}), replyOf(front, {{"touch", path}}));
    EXPECT_EQ((Reply{false, "/Applications/A.app"}), replyOf(front, {{"touch", "/Applications/A.app"}}));
}

// A core that never answers (here: one whose end is closed) leaves the call unanswered.
TEST_F(FrontServiceTest, ACoreThatIsGoneEndsTheCall) {
    auto [front, core] = Helper::channelPair();
    core.reset();
    Helper::FrontService service(front.get());
    bool replied = false;
    EXPECT_THROW(service.run({{"touch", "/Applications/A.app"}},
                             [&](bool, std::optional<std::string>) { replied = true; }),
                 std::runtime_error);
    EXPECT_FALSE(replied);
}

}  // namespace
