// On-demand start: a supervisor holding the listening socket the way systemd does starts the
// daemon for the first connection, and again for the next connection after an idle exit.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Harness.h"

namespace E2e {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the supervisor's report lines ("start PID", "exit PID STATUS").
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    std::optional<std::string> next(Seconds timeout) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(fd_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    Platform::Fd fd_;
    std::string buffer_;
};

// The supervisor with the daemon under it, clock compressed by `scale`.
Child startSupervisor(double scale, int& reportFd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    unlink(socketPath().c_str());
    const std::string supervisor = supervisorPath(), socket = socketPath(), daemon = daemonPath();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        char spec[64];
        std::snprintf(spec, sizeof spec, "FAKETIME=+0 x%g", scale);
        const std::string preload = std::string("LD_PRELOAD=") + KOLVANE_E2E_FAKETIME_LIB;
        // env(1) execs the daemon in place, so LISTEN_PID still names the daemon itself.
        if (scale > 1.0)
            execl(supervisor.c_str(), supervisor.c_str(), socket.c_str(), "/usr/bin/env", preload.c_str(),
                  spec, "FAKETIME_NO_CACHE=1", "ASAN_OPTIONS=verify_asan_link_order=0", daemon.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(supervisor.c_str(), supervisor.c_str(), socket.c_str(), daemon.c_str(),
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    reportFd = out[0];
    return Child(pid);
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(OnDemand, TheNextConnectionAfterAnIdleExitStartsTheDaemonAgain) {
    const double scale = timeScale();
    int reportFd = -1;
    Child supervisor = startSupervisor(scale, reportFd);
    Lines report(reportFd);
    ASSERT_TRUE(waitForSocket(socketPath(), patience(Seconds(10))));
    const ino_t socketInode = inodeOf(socketPath());
    ASSERT_FALSE(report.next(Seconds(0.3)).has_value()) << "started without a client";

    // First connection: the daemon is started and serves it, then the road of one request.
    Result version = kolvanectl(kAlice, {"version"});
    EXPECT_EQ("helper protocol version 1\n", version.out) << version.err;
    const auto first = report.next(patience(Seconds(5)));
    ASSERT_TRUE(first && first->rfind("start ", 0) == 0) << first.value_or("(nothing)");
    ASSERT_EQ(0, mkdir("/var/folders/xy/T/New.app", 0755));
    ASSERT_EQ(0, chown("/var/folders/xy/T/New.app", kAlice.uid, kAlice.gid));
    const Result run =
        kolvanectl(kAlice, {"run", "move", "/var/folders/xy/T/New.app", "/Applications/New.app", "chown",
                            "/Applications/New.app", "touch", "/Applications/New.app"});
    EXPECT_EQ(0, run.status) << run.err;

    // Idle exit with status 0 within 150 of the daemon's seconds, the socket staying in place.
    const std::string pid = first->substr(6);
    const auto exited = report.next(Seconds(160 / scale) + patience(Seconds(5)));
    EXPECT_EQ("exit " + pid + " 0", exited.value_or("(nothing)"));
    EXPECT_EQ(socketInode, inodeOf(socketPath()));

    // What a crashed run left in /Applications: a staging item nothing holds. The next daemon
    // removes it when it starts, before it serves anything.
    const std::string stale = "/Applications/.Old.app.kolvane-staging-abc123";
    ASSERT_EQ(0, mkdir(stale.c_str(), 0700));
    writeFile(stale + "/part", "left by a crash", 0600, 0, 0);

    // The next connection starts a new daemon, which serves it.
    version = kolvanectl(kAlice, {"version"});
    EXPECT_EQ("helper protocol version 1\n", version.out) << version.err;
    const auto second = report.next(patience(Seconds(5)));
    ASSERT_TRUE(second && second->rfind("start ", 0) == 0) << second.value_or("(nothing)");
    EXPECT_NE(pid, second->substr(6));
    const Result again = kolvanectl(kAlice, {"run", "touch", "/Applications/New.app"});
    EXPECT_EQ(0, again.status) << again.err;
    struct stat st;
    EXPECT_NE(0, lstat(stale.c_str(), &st)) << stale << " is still there";
}

}  // namespace
}  // namespace E2e
