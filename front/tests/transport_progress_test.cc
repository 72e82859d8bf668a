// Progress replies of Run called with "more": only then, before the last reply, and never at
// the cost of the batch when the peer does not read them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "ServerTestSupport.h"
#include "Varlink/Varlink.h"
#include "front/ReplyStream.h"

namespace TransportTest {
namespace {

using Progress = HelperShared::KolvaneHelperProtocol::RunProgress;

// Reports `reports` progress states, each with one more entry done, then answers (true).
class Streamer final : public HelperShared::KolvaneHelperProtocol {
public:
    explicit Streamer(std::uint64_t reports) : reports_(reports) {}
    void run(Batch, RunReply reply) override {
        {
            std::lock_guard lock(mutex_);
            ++plainRuns_;
        }
        reply(true, std::nullopt);
    }
    void version(VersionReply reply) override { reply("fake"); }
    void runWithProgress(Batch, RunLastReply reply, RunProgressReply progress) override {
        for (std::uint64_t i = 1; i <= reports_; ++i) progress(Progress{0, "move", i, reports_, i * 10, 0});
        {
            std::lock_guard lock(mutex_);
            ++reported_;
        }
        changed_.notify_all();
        reply(true, std::nullopt, std::nullopt);
    }
    // Whether a batch has made all its reports; the peer may not have read any yet.
    bool waitReported() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [this] { return reported_ > 0; });
    }
    int plainRuns() {
        std::lock_guard lock(mutex_);
        return plainRuns_;
    }

private:
    const std::uint64_t reports_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int reported_ = 0;
    int plainRuns_ = 0;
};

std::string runCallWithMore(bool oneway = false) {
    std::string call = Varlink::encodeRunCall(HelperShared::HelperIDs::machService, {{"x"}}, true);
    if (oneway) call.insert(1, "\"oneway\":true,");
    return call + '\0';
}

// Reads the replies of one Run up to its last; the progress replies' states in order.
std::vector<Progress> readRunReplies(int fd, std::string& last) {
    std::vector<Progress> progress;
    for (;;) {
        const std::optional<std::string> reply = readMessage(fd);
        if (!reply) throw std::runtime_error("connection closed before the last reply");
        auto decoded = Varlink::decodeRunStream(*reply);
        if (auto* p = std::get_if<Progress>(&decoded)) {
            progress.push_back(*p);
            continue;
        }
        if (!std::holds_alternative<Varlink::RunReply>(decoded))
            throw std::runtime_error("bad reply " + *reply);
        last = *reply;
        return progress;
    }
}

TEST(TransportProgress, StreamedOnlyWhenAskedForAndBeforeTheLastReply) {
    Server server;
    auto streamer = std::make_shared<Streamer>(3);
    server.admission().object = streamer;
    Platform::Fd fd = connectVerified(server.path());
    const std::string success = Varlink::encodeRunReply(true, std::nullopt);

    ASSERT_TRUE(sendAll(fd.get(), runCallWithMore()));
    std::string last;
    const std::vector<Progress> progress = readRunReplies(fd.get(), last);
    EXPECT_EQ(
        (std::vector<Progress>{{0, "move", 1, 3, 10, 0}, {0, "move", 2, 3, 20, 0}, {0, "move", 3, 3, 30, 0}}),
        progress);
    EXPECT_EQ(success, last);

    // Without "more", or oneway: the object is asked as before, and the one reply (or none)
    // is all the peer gets; the Version reply behind it comes next.
    ASSERT_TRUE(sendAll(fd.get(), runCall({{"x"}}) + runCallWithMore(true) + versionCall()));
    EXPECT_EQ(success, readMessage(fd.get()));
    EXPECT_EQ(Varlink::encodeVersionReply("fake"), readMessage(fd.get()));
    EXPECT_EQ(2, streamer->plainRuns());  // oneway: no one to stream to
}

// Fails its second operation in execution.
class FailsSecond final : public HelperShared::KolvaneHelperProtocol {
public:
    void run(Batch, RunReply reply) override { reply(false, "touch /A.app: gone"); }
    void version(VersionReply reply) override { reply("fake"); }
    void runWithProgress(Batch, RunLastReply reply, RunProgressReply) override {
        reply(false, "touch /A.app: gone", 1);
    }
};

// Only the last reply of a Run with "more" names the failed operation: a peer that asks for no
// progress gets the reply as it always was.
TEST(TransportProgress, TheLastReplyOfAStreamNamesTheOperationThatFailed) {
    Server server;
    server.admission().object = std::make_shared<FailsSecond>();
    Platform::Fd fd = connectVerified(server.path());
    ASSERT_TRUE(sendAll(fd.get(), runCallWithMore()));
    EXPECT_EQ(R"({"parameters":{"success":false,"message":"touch /A.app: gone","index":1}})",
              readMessage(fd.get()));
    ASSERT_TRUE(sendAll(fd.get(), runCall({{"x"}})));
    EXPECT_EQ(R"({"parameters":{"success":false,"message":"touch /A.app: gone"}})", readMessage(fd.get()));
}

TEST(TransportProgress, APeerThatDoesNotReadNeitherHoldsTheBatchNorQueuesReplies) {
    // Far more reports than the socket can hold: queued, they would fill the daemon's memory,
    // and sent waiting, they would stop the batch until the peer reads.
    constexpr std::uint64_t kReports = 20000;
    Server server;
    auto streamer = std::make_shared<Streamer>(kReports);
    server.admission().object = streamer;
    Platform::Fd fd = connectVerified(server.path());
    ASSERT_TRUE(sendAll(fd.get(), runCallWithMore()));
    ASSERT_TRUE(streamer->waitReported()) << "the batch waited for its reader";

    std::string last;
    const std::vector<Progress> progress = readRunReplies(fd.get(), last);
    EXPECT_EQ(Varlink::encodeRunReply(true, std::nullopt), last);
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.size(), kReports / 4);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress[i - 1].entriesDone, progress[i].entriesDone) << "at " << i;
    ASSERT_TRUE(sendAll(fd.get(), versionCall()));
    EXPECT_EQ(Varlink::encodeVersionReply("fake"), readMessage(fd.get()));
}

// A reply stream on one end of a socket pair whose send buffer is small.
struct Pair {
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        server = Platform::Fd(fds[0]);
        client = Platform::Fd(fds[1]);
        const int bytes = 4096;
        ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    Platform::Fd server;
    Platform::Fd client;
};

TEST(ReplyStream, APartlySentReplyIsCompletedBeforeAnyOther) {
    // Replies larger than the send buffer go out in parts; the reader must still see whole
    // messages, the last reply among them.
    Pair pair;
    Transport::detail::ReplyStream stream(pair.server.get(), false);
    std::vector<std::string> offered;
    for (int i = 0; i < 50; ++i) {
        offered.push_back(std::to_string(i) + std::string(20000, 'p'));
        stream.progress(offered.back());
    }
    auto last = std::async(std::launch::async, [&] {
        stream.finish("last");
        return stream.close();
    });
    std::vector<std::string> received;
    for (;;) {
        const std::optional<std::string> message = readMessage(pair.client.get());
        ASSERT_TRUE(message);
        if (*message == "last") break;
        received.push_back(*message);
    }
    EXPECT_TRUE(last.get());
    ASSERT_FALSE(received.empty());
    EXPECT_LT(received.size(), offered.size());
    std::size_t at = 0;
    for (const std::string& message : received) {
        while (at < offered.size() && offered[at] != message) ++at;
        EXPECT_LT(at, offered.size())
            << "not one of the replies offered, or out of order: " << message.substr(0, 8);
    }
}

TEST(ReplyStream, NothingAfterTheLastReplyAndNothingForOneway) {
    Pair pair;
    Transport::detail::ReplyStream stream(pair.server.get(), false);
    stream.progress("p");
    stream.finish("last");
    stream.finish("again");
    stream.progress("late");
    stream.finish("late");
    EXPECT_TRUE(stream.close());
    Transport::detail::ReplyStream oneway(pair.server.get(), true);
    oneway.progress("oneway p");
    oneway.finish("oneway last");
    EXPECT_TRUE(oneway.close());
    Transport::detail::ReplyStream unanswered(pair.server.get(), false);
    EXPECT_FALSE(unanswered.close());
    unanswered.finish("after close");
    pair.server.reset();
    EXPECT_EQ("p", readMessage(pair.client.get()));
    EXPECT_EQ("last", readMessage(pair.client.get()));
    EXPECT_FALSE(readMessage(pair.client.get()));
}

}  // namespace
}  // namespace TransportTest
