// End-to-end test helpers: the real daemon started as its service unit starts it, processes
// run as the sandbox's test users, and raw Varlink calls. Needs the sandbox (root, test users).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Fd.h"

namespace E2e {

using Seconds = std::chrono::duration<double>;

struct User {
    uid_t uid;
    gid_t gid;
};
inline constexpr User kRoot{0, 0};
inline constexpr User kAlice{61001, 61001};
inline constexpr User kBob{61002, 61002};
inline constexpr User kNoRecord{61009, 61009};

std::string socketPath();
std::string daemonPath();
std::string kolvanectlPath();
std::string unsignedKolvanectlPath();
std::string supervisorPath();

// A child process; killed and reaped on destruction if it still runs.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The wait status once the child has ended (reaped without blocking), else nullopt.
    std::optional<int> poll();
    std::optional<int> waitFor(Seconds timeout);
    bool running() { return !poll(); }

private:
    pid_t pid_;
    std::optional<int> status_;
};

// "exit N" or "signal N" for a wait status, for readable assertions.
std::string describeStatus(std::optional<int> status);

// The factor by which the idle tests run the daemon's clock faster (libfaketime):
// KOLVANE_E2E_TIME_SCALE (set by the build when libfaketime is there) divided by
// KOLVANE_TEST_TIME_SCALE, never below 1. A loaded machine that raises the latter so slows the
// compressed clock down and widens, in real time, every margin the idle tests keep.
double timeScale();

// A wait of `wait` real seconds for something that should happen soon, raised by
// KOLVANE_TEST_TIME_SCALE (see TestTime.h).
Seconds patience(Seconds wait);

// How the daemon is started. With timeScale > 1 its clocks and timeouts run that many times
// faster (libfaketime), so idle periods of minutes pass in seconds.
struct DaemonOptions {
    double timeScale = 1.0;
    // A listening socket to hand over as systemd does (fd 3, LISTEN_FDS=1, LISTEN_PID), so
    // that connections already waiting are served at once; -1: the daemon makes its own.
    int activationSocket = -1;
    // A descriptor to take the daemon's standard error instead of the test's; -1: the test's.
    int errorOutput = -1;
};

// Starts the daemon as root with the confinement of its service unit that a process can give
// itself: the unit's CapabilityBoundingSet, NoNewPrivileges, UMask, ProtectSystem (strict with
// its ReadWritePaths, or full with its ReadOnlyPaths), ProcSubset=pid, PrivateTmp and
// PrivateNetwork, all read from the
// generated unit. Unless activated, the daemon creates its own socket (so /run stays writable
// here) and this returns once the socket exists.
// `program`: another build of the daemon to start instead of this build's (a benchmark's
// baseline, signed with this build's identity).
Child startDaemon(const DaemonOptions& options = {}, const std::string& program = {});
// A listening socket at socketPath(), as systemd's socket unit holds it.
Platform::Fd listenOnSocketPath();
// Waits until `path` is a socket.
bool waitForSocket(const std::string& path, Seconds timeout);

// Forks a child that becomes `user` (no capabilities, supplementary groups from the user
// database) and exits with fn's result.
Child spawnAs(User user, std::function<int()> fn);

struct Result {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
    std::string err;
};
Result runAs(User user, const std::vector<std::string>& argv, Seconds timeout = Seconds(60));
Result kolvanectl(User user, const std::vector<std::string>& args);

// A raw Varlink connection: one NUL-terminated JSON message at a time.
class RawConnection {
public:
    explicit RawConnection(const std::string& path = socketPath());
    bool connected() const { return bool(fd_); }
    // Sends `json` and returns the reply without its NUL, or nullopt when the helper closes.
    std::optional<std::string> call(const std::string& json);
    // The halves of call(), for calls answered by several replies.
    bool send(const std::string& json);
    std::optional<std::string> next();
    // Bytes received and not yet read (SIOCINQ), or -1.
    int unread() const;

private:
    Platform::Fd fd_;
    std::string pending_;
};

// Varlink Run request for a batch, with every string JSON-escaped.
std::string runRequest(const std::vector<std::vector<std::string>>& batch);

void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t uid, gid_t gid);

}  // namespace E2e
