// The daemon's fronts, seen from outside: each user's connections are served by a process of
// that user with no privilege left (its /proc/<pid>/status), and a front that dies ends its
// own connections cleanly while the daemon goes on serving everyone, that user included.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"

namespace E2e {
namespace {

const std::string kVersionCall = std::string("{\"method\":\"") + KOLVANE_MACH_SERVICE + ".Version\"}";

std::map<std::string, std::string> statusOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

// The processes whose parent is `parent`, by their real uid.
std::map<uid_t, pid_t> childrenOf(pid_t parent) {
    std::map<uid_t, pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        auto status = statusOf(static_cast<pid_t>(pid));
        if (status["PPid"] != std::to_string(parent)) continue;
        children[static_cast<uid_t>(std::stoul(status["Uid"]))] = static_cast<pid_t>(pid);
    }
    closedir(proc);
    return children;
}

// Waits until the daemon has a front for `user`.
std::optional<pid_t> frontOf(const Child& daemon, User user) {
    const auto deadline = std::chrono::steady_clock::now() + patience(Seconds(5));
    do {
        const auto children = childrenOf(daemon.pid());
        if (const auto it = children.find(user.uid); it != children.end()) return it->second;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// One byte from `fd` within a few seconds, or 0.
char readByte(int fd) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, static_cast<int>(patience(Seconds(5)).count() * 1000)) != 1 ||
        ::read(fd, &byte, 1) != 1)
        return 0;
    return byte;
}

// Alice's client on one connection: writes 'v' once its Version call is answered, then 'e'
// when the daemon closes the connection.
Child holdConnection(int report) {
    return spawnAs(kAlice, [report] {
        RawConnection connection;
        if (!connection.call(kVersionCall)) return 1;
        (void)!::write(report, "v", 1);
        while (connection.next()) {
        }
        (void)!::write(report, "e", 1);
        return 0;
    });
}

// A running daemon serving alice and bob: alice on a connection held open by a child that
// reports on `reports` ('v' once served, 'e' once its connection ended), bob through one
// kolvanectl call. So each of them has a front.
class Front : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.emplace(startDaemon());
        int pipeFds[2];
        ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
        reports = Platform::Fd(pipeFds[0]);
        const Platform::Fd report(pipeFds[1]);
        held.emplace(holdConnection(report.get()));
        ASSERT_EQ('v', readByte(reports.get()));
        ASSERT_EQ(0, kolvanectl(kBob, {"version"}).status);
    }
    std::optional<Child> daemon;
    Platform::Fd reports;
    std::optional<Child> held;
};

TEST_F(Front, EachUsersConnectionsAreServedByAnUnprivilegedProcessOfThatUser) {
    for (const User user : {kAlice, kBob}) {
        SCOPED_TRACE(user.uid);
        const std::optional<pid_t> front = frontOf(*daemon, user);
        ASSERT_TRUE(front);
        auto status = statusOf(*front);
        const std::string uid = std::to_string(user.uid);
        const std::string gid = std::to_string(user.gid);
        EXPECT_EQ(uid + "\t" + uid + "\t" + uid + "\t" + uid, status["Uid"]);
        EXPECT_EQ(gid + "\t" + gid + "\t" + gid + "\t" + gid, status["Gid"]);
        EXPECT_EQ("", status["Groups"]);
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
            EXPECT_EQ("0000000000000000", status[set]) << set;
        EXPECT_EQ("1", status["NoNewPrivs"]);
        EXPECT_EQ("2", status["Seccomp"]);  // a filter
    }
    // The daemon itself has no other children.
    EXPECT_EQ(2U, childrenOf(daemon->pid()).size());
}

TEST_F(Front, AFrontThatDiesEndsItsConnectionsAndTheDaemonGoesOn) {
    const std::optional<pid_t> alices = frontOf(*daemon, kAlice);
    const std::optional<pid_t> bobs = frontOf(*daemon, kBob);
    ASSERT_TRUE(alices && bobs);

    ASSERT_EQ(0, ::kill(*alices, SIGKILL));
    EXPECT_EQ('e', readByte(reports.get())) << "alice's connection did not end with her front";
    EXPECT_EQ(0, held->waitFor(patience(Seconds(5))).value_or(-1));

    const Result bob = kolvanectl(kBob, {"version"});
    EXPECT_EQ(0, bob.status) << bob.err;
    const Result alice = kolvanectl(kAlice, {"version"});
    EXPECT_EQ(0, alice.status) << alice.err;
    EXPECT_EQ(bobs, frontOf(*daemon, kBob));
    const std::optional<pid_t> successor = frontOf(*daemon, kAlice);
    ASSERT_TRUE(successor);
    EXPECT_NE(*alices, *successor);
    EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace E2e
