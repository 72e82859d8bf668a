// Progress replies from the real daemon: a move across file systems held in progress, for a
// client that reads them, one that does not, and one that did not ask for them.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"
#include "HeldOpen.h"
#include "KolvaneClient/Client.h"

namespace E2e {
namespace {

using Progress = KolvaneClient::Client::Progress;

const std::string kSource = "/var/folders/xy/T/Big.app";
const std::string kTarget = "/Applications/Big.app";
// The file whose opening is held back while the test watches the copy.
const std::string kHeldFile = kSource + "/d5/f5";

void makeTree(const std::string& root, int dirs, int files) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, chown(root.c_str(), kAlice.uid, kAlice.gid));
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, chown(dir.c_str(), kAlice.uid, kAlice.gid));
        for (int f = 0; f < files; ++f)
            writeFile(dir + "/f" + std::to_string(f), std::string(4096, 'x'), 0644, kAlice.uid, kAlice.gid);
    }
}

// One end of a pipe between the test and a child acting for alice, a line at a time.
class Lines {
public:
    Lines() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read_ = Platform::Fd(fds[0]);
        write_ = Platform::Fd(fds[1]);
    }
    void put(const std::string& line) const {
        (void)!::write(write_.get(), (line + "\n").data(), line.size() + 1);
    }
    // The next line, or nullopt at the end or after patience().
    std::optional<std::string> get() {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{read_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(TestSupport::patience().count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(read_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // In the parent after the fork: the child's copy of the write end is what it writes with.
    void closeWriteEnd() { write_.reset(); }

private:
    Platform::Fd read_;
    Platform::Fd write_;
    std::string buffer_;
};

std::string describe(const Progress& p) {
    return std::to_string(p.index) + " " + p.kind + " " + std::to_string(p.entriesDone) + " " +
           std::to_string(p.entriesTotal) + " " + std::to_string(p.bytesDone) + " " +
           std::to_string(p.bytesTotal) + " " + (p.phase == "remove-source" ? "1" : "0");
}

std::string withMore(std::string request) { return request.insert(1, "\"more\":true,"); }

TEST(Progress, ALongMoveStreamsGrowingCountsThenTheUsualReply) {
    if (const auto why = TestSupport::HeldOpen::unavailable()) GTEST_SKIP() << *why;
    makeTree(kSource, 10, 20);
    Child daemon = startDaemon();
    TestSupport::HeldOpen held(kHeldFile);

    // alice's client reports each progress reply on the pipe, then the result.
    Lines lines;
    Child client = spawnAs(kAlice, [&lines] {
        auto helper = KolvaneClient::Client::connect(socketPath());
        const auto result = helper.run({{"move", kSource, kTarget}, {"chown", kTarget}},
                                       [&](const Progress& p) { lines.put("progress " + describe(p)); });
        lines.put(result.success ? "success" : "failure " + result.message.value_or(""));
        return 0;
    });
    lines.closeWriteEnd();
    ASSERT_TRUE(held.waitForOpen());
    std::vector<std::vector<std::uint64_t>> reports;  // index, then the four counts
    std::string last;
    while (const auto line = lines.get()) {
        if (line->rfind("progress ", 0) != 0) {
            last = *line;
            break;
        }
        std::istringstream in(line->substr(9));
        std::uint64_t index = 0;
        std::string kind;
        std::vector<std::uint64_t> counts(5);  // the four counts, and whether the source is removed
        in >> index >> kind >> counts[0] >> counts[1] >> counts[2] >> counts[3] >> counts[4];
        EXPECT_EQ(index == 0 ? "move" : "chown", kind) << *line;
        counts.insert(counts.begin(), index);
        reports.push_back(counts);
        if (reports.size() == 3) held.release();  // several seen while the copy was held
    }
    EXPECT_EQ("success", last);
    EXPECT_EQ(0, client.waitFor(Seconds(60)).value_or(-1));
    ASSERT_GE(reports.size(), 3u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1][0], reports[i][0]);
        // The removal of the source counts anew.
        if (reports[i - 1][0] != reports[i][0] || reports[i - 1][5] != reports[i][5]) continue;
        EXPECT_LE(reports[i - 1][1], reports[i][1]) << "entries done, report " << i;
        EXPECT_LE(reports[i - 1][3], reports[i][3]) << "bytes done, report " << i;
    }
    const auto& heldReport = reports[2];
    EXPECT_GT(heldReport[1] + heldReport[2] + heldReport[3] + heldReport[4], 0u) << "no counts while copying";
    EXPECT_EQ(0, access((kTarget + "/d5/f5").c_str(), F_OK));
    EXPECT_TRUE(daemon.running()) << describeStatus(daemon.poll());
}

TEST(Progress, ClientsThatDoNotReadOrDidNotAskGetTheSameLastReply) {
    if (const auto why = TestSupport::HeldOpen::unavailable()) GTEST_SKIP() << *why;
    makeTree(kSource, 10, 20);
    Child daemon = startDaemon();

    // Without "more", a batch held in progress is answered by its one reply, byte for byte
    // as ever: the next message on the connection answers the next call.
    Lines lines;
    {
        TestSupport::HeldOpen held(kHeldFile);
        Child plain = spawnAs(kAlice, [&lines] {
            RawConnection c;
            // A Run counts only once the helper has answered an earlier call of this process.
            if (!c.call("{\"method\":\"org.varlink.service.GetInfo\"}")) return 12;
            const auto reply = c.call(runRequest({{"move", kSource, kTarget}}));
            lines.put(reply.value_or("closed"));
            lines.put(c.call(std::string("{\"method\":\"") + KOLVANE_MACH_SERVICE + ".Version\"}")
                          .value_or("closed"));
            // A quick batch with "more": its one reply only.
            const auto start = std::chrono::steady_clock::now();
            const auto quick = c.call(withMore(runRequest({{"touch", kTarget}})));
            const bool slow = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200);
            lines.put(slow ? "held up by the machine" : quick.value_or("closed"));
            return 0;
        });
        ASSERT_TRUE(held.waitForOpen());
        // Long enough for progress replies to be due, if any were wrongly sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        held.release();
        EXPECT_EQ(0, plain.waitFor(Seconds(60)).value_or(-1));
    }
    EXPECT_EQ(R"({"parameters":{"success":true}})", lines.get());
    EXPECT_EQ(R"({"parameters":{"version":"1"}})", lines.get());
    const std::optional<std::string> quick = lines.get();
    if (quick != "held up by the machine") {
        EXPECT_EQ(R"({"parameters":{"success":true}})", quick);
    }

    // With "more" but never reading while the batch runs: progress replies wait in the
    // socket, the batch ends all the same, and its last reply is the same bytes.
    const std::string source = "/var/folders/xy/T/Second.app";
    const std::string target = "/Applications/Second.app";
    makeTree(source, 10, 20);
    TestSupport::HeldOpen held(source + "/d5/f5");
    Lines go;
    Child silent = spawnAs(kAlice, [&] {
        RawConnection c;
        if (!c.call("{\"method\":\"org.varlink.service.GetInfo\"}")) return 12;
        if (!c.send(withMore(runRequest({{"move", source, target}})))) return 1;
        // Two progress replies queued, unread.
        int before = 0;
        for (int seen = 0; seen < 2;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int now = c.unread();
            if (now < 0) return 2;
            if (now > before) ++seen;
            before = now;
        }
        lines.put("queued");
        if (go.get() != "read") return 3;
        std::string last;
        int progress = 0;
        while (const auto reply = c.next()) {
            if (reply->find("\"continues\":true") == std::string::npos) {
                last = *reply;
                break;
            }
            ++progress;
        }
        lines.put(std::to_string(progress) + " " + last);
        return 0;
    });
    ASSERT_TRUE(held.waitForOpen());
    EXPECT_EQ("queued", lines.get());
    held.release();
    // The batch finishes while its client still reads nothing.
    for (int i = 0; i < 6000 && access(source.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(0, access(source.c_str(), F_OK)) << "the batch waited for its client";
    go.put("read");
    const std::optional<std::string> outcome = lines.get();
    ASSERT_TRUE(outcome);
    EXPECT_GE(std::stoi(*outcome), 2) << *outcome;
    EXPECT_EQ(R"({"parameters":{"success":true}})", outcome->substr(outcome->find(' ') + 1));
    EXPECT_EQ(0, silent.waitFor(Seconds(60)).value_or(-1));
    EXPECT_TRUE(daemon.running()) << describeStatus(daemon.poll());
}

}  // namespace
}  // namespace E2e
