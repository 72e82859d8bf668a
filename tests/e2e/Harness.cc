// End-to-end test helpers (see Harness.h).
#include "Harness.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "Programs.h"
#include "TestTime.h"

namespace E2e {

namespace {

using Clock = std::chrono::steady_clock;

// Ends a forked child at once. _exit skips exit handlers and the stdio buffers copied from the
// parent, so nothing of the test program runs or prints twice. Call it straight after the failing
// call, because the message reads errno.
[[noreturn]] void childFail(const char* what) {
    std::fprintf(stderr, "e2e child: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

// Becomes `user` for good: groups, gid, uid. Moving every uid away from 0 clears all
// capabilities (no SECBIT_KEEP_CAPS).
void becomeUser(User user) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (user.uid == 0) return;
    passwd record{};
    passwd* found = nullptr;
    char buffer[4096];
    // A user with a passwd entry gets the supplementary groups listed for it. Otherwise the list
    // is emptied, so that root's own groups don't stay behind.
    if (getpwuid_r(user.uid, &record, buffer, sizeof buffer, &found) == 0 && found) {
        if (initgroups(found->pw_name, user.gid) != 0) childFail("initgroups");
    } else if (setgroups(0, nullptr) != 0) {
        childFail("setgroups");
    }
    // Groups and gid must change while the process is still root; after setresuid the kernel would
    // refuse both.
    if (setresgid(user.gid, user.gid, user.gid) != 0) childFail("setresgid");
    if (setresuid(user.uid, user.uid, user.uid) != 0) childFail("setresuid");
}

// Flattens a unit file into key and value. Section headers are skipped, so equal keys from
// different sections share one entry. Two lines ReadWritePaths=/a and ReadWritePaths=/b give "/a
// /b". Spaces around '=' are not trimmed.
std::map<std::string, std::string> readUnit(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read unit " + path);
    std::map<std::string, std::string> settings;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Later lines of the same key add to earlier ones, as systemd reads list settings.
        std::string& value = settings[line.substr(0, eq)];
        value += (value.empty() ? "" : " ") + line.substr(eq + 1);
    }
    return settings;
}

// Maps a name to its number in linux/capability.h. The table is partial: a unit that names a
// capability not listed here makes startDaemon throw until the table has it.
int capabilityNumber(const std::string& name) {
    static const std::map<std::string, int> numbers = {
        {"CAP_CHOWN", 0},         {"CAP_DAC_OVERRIDE", 1}, {"CAP_DAC_READ_SEARCH", 2}, {"CAP_FOWNER", 3},
        {"CAP_FSETID", 4},        {"CAP_KILL", 5},         {"CAP_SETGID", 6},          {"CAP_SETUID", 7},
        {"CAP_SETPCAP", 8},       {"CAP_SYS_CHROOT", 18},  {"CAP_SYS_PTRACE", 19},     {"CAP_SYS_ADMIN", 21},
        {"CAP_SYS_RESOURCE", 24}, {"CAP_MKNOD", 27},       {"CAP_SETFCAP", 31},
    };
    const auto it = numbers.find(name);
    if (it == numbers.end()) throw std::runtime_error("unknown capability in unit: " + name);
    return it->second;
}

// The unit's settings in parsed form. confinementOfUnit fills it in the test process and
// applyConfinement carries it out in the forked child.
struct Confinement {
    // Indexed by capability number. Whatever the unit doesn't name stays false and is dropped, and
    // at() throws for a number of 64 or more.
    std::vector<bool> keepCapability = std::vector<bool>(64, false);
    mode_t umask = 022;
    bool noNewPrivileges = false;
    bool procSubsetPid = false;
    bool privateTmp = false;
    bool privateNetwork = false;
    std::string protectSystem;  // "strict", "full" or none
    std::vector<std::string> readWritePaths;
    std::vector<std::string> readOnlyPaths;
    int lastCapability = 40;
};

Confinement confinementOfUnit() {
    const auto unit = readUnit(KOLVANE_E2E_SERVICE_UNIT);
    Confinement c;
    // A missing key reads as an empty string, so the comparisons with "yes" below come out false
    // and the path lists stay empty.
    auto get = [&](const char* key) {
        const auto it = unit.find(key);
        return it == unit.end() ? std::string() : it->second;
    };
    std::istringstream caps(get("CapabilityBoundingSet"));
    for (std::string name; caps >> name;) c.keepCapability.at(capabilityNumber(name)) = true;
    // The mask is octal: "0027" becomes 027, which takes write from the group and everything from
    // others.
    if (const std::string mask = get("UMask"); !mask.empty())
        c.umask = static_cast<mode_t>(std::stoul(mask, nullptr, 8));
    c.noNewPrivileges = get("NoNewPrivileges") == "yes";
    c.procSubsetPid = get("ProcSubset") == "pid";
    c.privateTmp = get("PrivateTmp") == "yes";
    c.privateNetwork = get("PrivateNetwork") == "yes";
    c.protectSystem = get("ProtectSystem");
    const auto pathsOf = [&](const char* key, std::vector<std::string>& out) {
        std::istringstream paths(get(key));
        for (std::string path; paths >> path;) {
            // "-/opt/x" is kept as "/opt/x". Absent paths are left out with or without the dash,
            // since binding one would end the child in protectSystem.
            if (path[0] == '-') path.erase(0, 1);  // "-": may be absent
            if (access(path.c_str(), F_OK) == 0) out.push_back(path);
        }
    };
    pathsOf("ReadWritePaths", c.readWritePaths);
    pathsOf("ReadOnlyPaths", c.readOnlyPaths);
    if (c.protectSystem == "full") {
        for (const char* path : {"/usr", "/boot", "/efi", "/etc"})
            if (access(path, F_OK) == 0) c.readOnlyPaths.emplace_back(path);
    }
    // Not activated here, the daemon makes its own socket, in the directory systemd would own.
    c.readWritePaths.push_back("/run");
    // Read here rather than in the child, where /proc may have been replaced by one mounted with
    // subset=pid, which has no sys directory.
    std::ifstream lastCap("/proc/sys/kernel/cap_last_cap");
    if (!(lastCap >> c.lastCapability)) throw std::runtime_error("cannot read cap_last_cap");
    return c;
}

// Compares whole path components: "/usr/lib" is below "/usr", but "/usrlocal" is not. A directory
// counts as below itself.
bool isBelow(const std::string& path, const std::string& dir) {
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// ProtectSystem=strict with ReadWritePaths: every mount read-only except the API file systems
// and the listed paths (each first bound onto itself, with what is mounted below it).
// ProtectSystem=full and ReadOnlyPaths: only the read-only paths (bound the same way), and
// what is mounted below them.
void protectSystem(const Confinement& c) {
    // Binding a path onto itself makes it a mount of its own, so its read-only flag can differ
    // from that of the mount around it. MS_REC brings along what is mounted underneath.
    const bool strict = c.protectSystem == "strict";
    for (const std::string& path : strict ? c.readWritePaths : c.readOnlyPaths)
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            childFail("bind path");
    // Read after the binds, so the new mounts are in the list too, and read to the end before any
    // remount. The mount point is the fifth field of a line.
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::vector<std::string> mountPoints;
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, devices, root, point;
        fields >> id >> parent >> devices >> root >> point;
        mountPoints.push_back(point);
    }
    for (const std::string& point : mountPoints) {
        // Strict starts from read-only and the loops add exceptions; otherwise everything starts
        // writable and the read-only paths are taken out. With strict, "/" is remounted and
        // "/run/lock" is left alone; with full, "/usr" is remounted and "/home" is left alone.
        bool writable = !strict;
        for (const char* api : {"/proc", "/sys", "/dev"}) writable = writable || isBelow(point, api);
        for (const std::string& path : c.readWritePaths) writable = writable || isBelow(point, path);
        if (!strict) {
            for (const std::string& path : c.readOnlyPaths) writable = writable && !isBelow(point, path);
        }
        if (writable) continue;
        struct statvfs vfs;
        if (statvfs(point.c_str(), &vfs) != 0) continue;  // a path hidden by a later mount
        // Together with MS_BIND, the remount changes this one mount and not the file system behind
        // it, which stays writable elsewhere. The new flags replace the old ones, so nosuid, nodev
        // and noexec must be carried over.
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
        if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        // EINVAL means that the path is not a mount point as seen now, which happens when a later
        // mount covers the listed one but has a directory of the same name.
        if (mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 && errno != EINVAL)
            childFail("remount ro");
    }
}

// In the daemon's child, before exec.
void applyConfinement(const Confinement& c) {
    // The new network namespace doesn't cut the tests off: a Unix socket bound to a path is
    // reached through the file system.
    if (c.privateNetwork && unshare(CLONE_NEWNET) != 0) childFail("unshare(CLONE_NEWNET)");
    if (unshare(CLONE_NEWNS) != 0) childFail("unshare(CLONE_NEWNS)");
    // Must precede the mounts below. With shared propagation, they would also appear in the
    // namespace the tests run in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("mount private");
    // Goes before the /proc and tmpfs mounts, so these are not yet in the mount list and stay
    // writable under strict.
    if (!c.protectSystem.empty() && c.protectSystem != "no") protectSystem(c);
    if (c.procSubsetPid &&
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0)
        childFail("mount proc subset=pid");
    if (c.privateTmp) {
        for (const char* dir : {"/tmp", "/var/tmp"})
            if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
                childFail("mount tmpfs");
    }
    umask(c.umask);
    // This shrinks the bounding set alone; the child keeps its present capabilities for the
    // remaining steps. The limit takes hold at execve, when root's permitted set is computed anew.
    for (int cap = 0; cap <= c.lastCapability; ++cap) {
        if (!c.keepCapability.at(cap) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            childFail("PR_CAPBSET_DROP");
    }
    if (c.noNewPrivileges && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail("PR_SET_NO_NEW_PRIVS");
}

// Reads until end of file, which a pipe reports once every copy of its write end is closed. An
// interrupted read is retried; another error returns the text read so far.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

}  // namespace

namespace {

// Copies of the built programs (see Programs.h), all made at the first use of any of them,
// before the test has children.
struct Programs {
    std::string daemon = Sandbox::program(KOLVANE_E2E_DAEMON);
    std::string kolvanectl = Sandbox::program(KOLVANE_E2E_KOLVANECTL);
    std::string unsignedKolvanectl = Sandbox::program(KOLVANE_E2E_UNSIGNED_KOLVANECTL);
    std::string supervisor = Sandbox::program(KOLVANE_E2E_SUPERVISOR);
};
// A function-local static: the copies are made on the first call, and later calls return the same
// paths.
const Programs& programs() {
    static const Programs copies;
    return copies;
}

}  // namespace

// How much faster the daemon's clock should run: the requested compression divided by what
// TestTime::scale() already covers, and at least 1. A request of 10 with a scale of 4 gives 2.5; a
// request of 2 gives 1, and so does text that isn't a number.
double timeScale() {
    const char* text = std::getenv("KOLVANE_E2E_TIME_SCALE");
    const double compression = text ? std::strtod(text, nullptr) : 1.0;
    return std::max(1.0, compression / TestTime::scale());
}

// Stretches a wait by the test time scale: 5 seconds at a scale of 4 become 20.
Seconds patience(Seconds wait) { return wait * TestTime::scale(); }

std::string socketPath() { return KOLVANE_SOCKET_PATH; }
std::string daemonPath() { return programs().daemon; }
std::string kolvanectlPath() { return programs().kolvanectl; }
std::string unsignedKolvanectlPath() { return programs().unsignedKolvanectl; }
std::string supervisorPath() { return programs().supervisor; }

// The source gives up its pid, so its destructor neither kills nor reaps the process that now
// belongs to this object.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

// A child still running is killed and reaped here, so a Child that goes out of scope ends its
// process. One that poll() has reaped is left alone, as its pid may be in use again.
Child::~Child() {
    if (pid_ > 0 && !poll()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Returns the raw wait status, or nothing while the child runs. The status is kept because waitpid
// can report an exit just once; later calls answer from status_.
std::optional<int> Child::poll() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
}

// Polls every 5 ms until the child ends or the time is up. A timeout returns nothing and leaves
// the child running.
std::optional<int> Child::waitFor(Seconds timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (!poll() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return poll();
}

// Takes the raw status from Child::poll, not an exit code: 256 reads as "exit 1" and 9 as "signal
// 9".
std::string describeStatus(std::optional<int> status) {
    if (!status) return "running";
    if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

Platform::Fd listenOnSocketPath() {
    const std::string path = socketPath();
    // A socket file left from an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    Platform::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Connecting needs write permission on the socket file, which the umask may have removed at
    // bind; chmod opens it to the other test users before listen lets anyone in.
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd.get(), 16) != 0)
        throw std::system_error(errno, std::generic_category(), "listen on " + path);
    return fd;
}

bool waitForSocket(const std::string& path, Seconds timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    struct stat st;
    while (Clock::now() < deadline) {
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

Child startDaemon(const DaemonOptions& options, const std::string& program) {
    const Confinement confinement = confinementOfUnit();
    if (options.activationSocket < 0) unlink(socketPath().c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        if (var.rfind("LISTEN_", 0) != 0 && var.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(var);
    }
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (options.timeScale > 1.0) {
        env.push_back(std::string("LD_PRELOAD=") + KOLVANE_E2E_FAKETIME_LIB);
        char spec[64];
        std::snprintf(spec, sizeof spec, "FAKETIME=+0 x%g", options.timeScale);
        env.push_back(spec);
        env.push_back("FAKETIME_NO_CACHE=1");
        // The preloaded clock comes before the sanitizer runtime in a sanitizer build.
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    }
    if (!asan.empty()) env.push_back("ASAN_OPTIONS=" + asan);
    std::string path = program.empty() ? daemonPath() : program;

    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        applyConfinement(confinement);
        if (options.errorOutput >= 0 && dup2(options.errorOutput, 2) < 0) childFail("standard error");
        if (options.activationSocket >= 0) {
            const int fd = options.activationSocket;
            // dup2 onto itself would leave close-on-exec set.
            if ((fd == 3 ? fcntl(3, F_SETFD, 0) : dup2(fd, 3)) < 0) childFail("socket to fd 3");
            env.push_back("LISTEN_FDS=1");
            env.push_back("LISTEN_PID=" + std::to_string(getpid()));
        }
        std::vector<char*> envp;
        for (std::string& var : env) envp.push_back(var.data());
        envp.push_back(nullptr);
        char* argv[] = {path.data(), nullptr};
        execve(path.c_str(), argv, envp.data());
        childFail("execve daemon");
    }
    Child daemon(pid);
    if (options.activationSocket < 0 && !waitForSocket(socketPath(), patience(Seconds(20))))
        throw std::runtime_error("daemon did not create its socket: " + describeStatus(daemon.poll()));
    return daemon;
}

Child spawnAs(User user, std::function<int()> fn) {
    // Text still in the stdio buffers would be copied by fork and printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        becomeUser(user);
        // The exit status if fn throws.
        int status = 1;
        try {
            status = fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "e2e child: %s\n", e.what());
        }
        std::fflush(nullptr);
        _exit(status);
    }
    return Child(pid);
}

// Runs a program to its end and collects its output. argv[0] must be a path, as execv doesn't
// search PATH.
Result runAs(User user, const std::vector<std::string>& argv, Seconds timeout) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Redirected before becomeUser, so that a childFail message from there or from execv lands
        // in the result's err. The duplicates lack close-on-exec and survive execv, unlike the
        // pipe's own descriptors.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        becomeUser(user);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        childFail(args[0]);
    }
    // While the parent held its write ends, readAll would never see end of file.
    close(out[1]);
    close(err[1]);
    Child child(pid);
    Result result;
    // stderr is read on a thread so that neither pipe can fill up and stall the child.
    std::thread errReader([&] { result.err = readAll(err[0]); });
    result.out = readAll(out[0]);
    errReader.join();
    close(out[0]);
    close(err[0]);
    const auto status = child.waitFor(patience(timeout));
    // -1 stands for a child killed by a signal or still running at the timeout; the latter is
    // killed when child goes out of scope.
    result.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return result;
}

Result kolvanectl(User user, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kolvanectlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runAs(user, argv);
}

// A failed connect doesn't throw. It leaves fd_ empty, after which send returns false and next
// returns nothing.
RawConnection::RawConnection(const std::string& path) {
    Platform::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) fd_ = std::move(fd);
}

// Returns the oldest message not yet taken, so replies to earlier send calls must be read first.
std::optional<std::string> RawConnection::call(const std::string& json) {
    if (!send(json)) return std::nullopt;
    return next();
}

// A NUL byte ends each message. The loop covers partial sends, and MSG_NOSIGNAL turns a closed
// peer into a false result instead of a SIGPIPE.
bool RawConnection::send(const std::string& json) {
    if (!fd_) return false;
    const std::string message = json + '\0';
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = ::send(fd_.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Counts the bytes waiting in the kernel, without those next() has already moved to pending_; -1
// if there is no connection or the query fails.
int RawConnection::unread() const {
    int bytes = -1;
    return fd_ && ioctl(fd_.get(), SIOCINQ, &bytes) == 0 ? bytes : -1;
}

// Blocks until a whole message is there. One recv may bring several: from "A", NUL, "B" it returns
// "A" and keeps "B" in pending_ for the next call. A close or an error gives nothing, even if part
// of a message has arrived.
std::optional<std::string> RawConnection::next() {
    if (!fd_) return std::nullopt;
    for (;;) {
        if (const auto nul = pending_.find('\0'); nul != std::string::npos) {
            std::string reply = pending_.substr(0, nul);
            pending_.erase(0, nul + 1);
            return reply;
        }
        char buffer[4096];
        const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Builds the JSON of a Run call: a batch of {"move", "/a", "/b"} becomes [["move","/a","/b"]]
// under "batch". The closing NUL is left to send.
std::string runRequest(const std::vector<std::vector<std::string>>& batch) {
    auto quote = [](const std::string& s) {
        std::string q = "\"";
        for (const unsigned char c : s) {
            if (c == '"' || c == '\\') {
                q += '\\';
                q += static_cast<char>(c);
            } else if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                q += esc;
            } else {
                q += static_cast<char>(c);
            }
        }
        return q + "\"";
    };
    std::string json =
        std::string("{\"method\":\"") + KOLVANE_MACH_SERVICE + ".Run\",\"parameters\":{\"batch\":[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        json += i ? ",[" : "[";
        for (std::size_t j = 0; j < batch[i].size(); ++j) json += (j ? "," : "") + quote(batch[i][j]);
        json += "]";
    }
    return json + "]}}";
}

void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t uid, gid_t gid) {
    // O_EXCL makes an existing path an error, so a test can't reuse a leftover file. Mode 0600
    // keeps other users out until the owner and mode are set.
    Platform::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), "create " + path);
    if (write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::system_error(errno, std::generic_category(), "write " + path);
    // The owner comes first because changing it can clear the set-user-ID and set-group-ID bits.
    // fchmod also applies the mode without the umask.
    if (fchown(fd.get(), uid, gid) != 0 || fchmod(fd.get(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "chown/chmod " + path);
}

}  // namespace E2e
