// The core's hand-over against a front that goes mad (hostile_front): its first malformed
// record ends it, with everything it holds, although the process keeps its descriptors open;
// the user's next connection gets a new front.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServiceFixture.h"
#include "TestTime.h"
#include "core/Fronts.h"
#include "core/Service.h"

namespace {

// The tests run in a mount namespace with a /tmp of its own, which hides a build tree below
// /tmp. So the hostile front is opened at start-up, before that namespace is entered, and
// copied into the namespace's /tmp for each test.
const int kHostileFrontFile = ::open(HOSTILE_FRONT, O_RDONLY | O_CLOEXEC);

std::string hostileFront() {
    const std::string path = "/tmp/hostile_front";
    struct stat st {};
    if (kHostileFrontFile < 0 || ::fstat(kHostileFrontFile, &st) != 0) return HOSTILE_FRONT;
    {
        const Platform::Fd copy(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
        off_t at = 0;
        if (!copy || ::sendfile(copy.get(), kHostileFrontFile, &at, static_cast<std::size_t>(st.st_size)) !=
                         st.st_size)
            return HOSTILE_FRONT;
    }  // closed before it runs
    return path;
}

using HelperTest::ServiceFixture;

class AdmittedPlace final : public Transport::ConnectionPlace {
public:
    bool promote() override { return verified_ = true; }
    bool beginRequest() override { return true; }
    void endRequest() override {}
    bool verified() const override { return verified_; }

private:
    bool verified_ = false;
};

// What the client's end reads within a few seconds: a line, "EOF", or "(nothing)".
std::string readFrom(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(TestTime::scaled(std::chrono::seconds(5)).count())) != 1)
        return "(nothing)";
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return "EOF";
    return std::string(buffer, static_cast<std::size_t>(n));
}

class FrontsTest : public ServiceFixture {
protected:
    ~FrontsTest() override {
        for (const pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // A client's connection handed to the user's front; the client's end, and the front's pid.
    std::pair<Platform::Fd, pid_t> connect(Helper::Fronts& fronts) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
        Platform::Fd client(pair[0]);
        const HelperShared::ServedUser served{HelperShared::UserRecord{"user", uid_, gid_, home()}, policy()};
        fronts.handOver(Platform::Fd(pair[1]), served, std::make_unique<AdmittedPlace>());
        const std::string line = readFrom(client.get());
        const pid_t pid = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
        if (pid > 0) started_.push_back(pid);
        return {std::move(client), pid};
    }
    std::vector<pid_t> started_;
};

TEST_F(FrontsTest, AMalformedRecordEndsThatFrontAndEverythingItHolds) {
    Helper::Fronts fronts(hostileFront());
    auto [quiet, front] = connect(fronts);
    ASSERT_GT(front, 0) << "the front did not start";
    auto [mad, same] = connect(fronts);
    ASSERT_EQ(front, same) << "one user's connections go to one front";
    // The front still holds both connections; the core has shut both down.
    EXPECT_EQ("EOF", readFrom(mad.get()));
    EXPECT_EQ("EOF", readFrom(quiet.get()));
    EXPECT_EQ(0, ::kill(front, 0)) << "the front is expected to live on, holding what it was given";

    auto [next, successor] = connect(fronts);
    ASSERT_GT(successor, 0);
    EXPECT_NE(front, successor) << "the user's next connection went to the front that was ended";
}

}  // namespace
