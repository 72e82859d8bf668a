/*
 * Gives tests that run as root their file-system fixtures, comparable snapshots of trees, and
 * forked processes with reduced rights. The process first takes a mount namespace of its own, and
 * the scratch mounts made afterwards stay inside it. Setup steps go through check, which aborts
 * the process with the errno text, so fixture code carries on only from a known state. Snapshots
 * come from one recursive walk whose output does not depend on directory order. Forked bodies
 * share no memory with the test and report back through their exit status alone.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace TestSupport {

const Platform::Recheck allow = [](const Platform::PinnedParents&) { return std::nullopt; };

// Only OperationError becomes text; any other exception passes through to the caller.
std::string failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Platform::OperationError& e) {
        return e.what();
    }
    return "";
}

namespace {

// Reads errno, so nothing that may change it should run between the failing call and this one.
// Aborting skips destructors, so no Scratch or Child cleans up on this path.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) die(what);
}

uint64_t checksum(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t hash = 1469598103934665603ull;
    char buffer[65536];
    // The last, short block makes read fail although it delivered bytes, hence the gcount test.
    // With 70000 bytes the reads give 65536, then 4464 with failure, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    }
    return hash;
}

std::string xattrsOf(const std::string& path) {
    char names[4096];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    if (n <= 0) return "";
    std::map<std::string, std::string> values;
    // The list is a run of NUL-terminated names: for "user.a" and "user.b" n is 14 and `at` goes
    // 0, 7, 14.
    for (ssize_t at = 0; at < n;) {
        const std::string name(names + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        char value[4096];
        const ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        // An attribute whose value cannot be read still appears, marked "?". The map sorts by
        // name, so the listing order does not matter.
        values[name] = len < 0 ? "?" : std::string(value, static_cast<std::size_t>(len));
    }
    std::string text;
    for (const auto& [name, value] : values) text += " " + name + "=" + value;
    return text;
}

void walk(const std::string& root, const std::string& rel, Manifest& out,
          std::map<ino_t, std::string>& inodes) {
    const std::string path = rel.empty() ? root : root + "/" + rel;
    const struct stat st = lstatOf(path);
    std::ostringstream line;
    line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " mtime "
         << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) line << " size " << st.st_size << " sum " << checksum(path);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        // readlink adds no terminating NUL, so the length must come from its result.
        line << " -> " << std::string(target, n < 0 ? 0 : static_cast<std::size_t>(n));
    } else {
        line << xattrsOf(path);
    }
    // Directories are left out because their link count can exceed 1 without hard links. If a and
    // b share an inode, both lines end in "inode-of a", since a is visited first.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        auto [it, fresh] = inodes.emplace(st.st_ino, rel);
        line << " nlink " << st.st_nlink << " inode-of " << (fresh ? rel : it->second);
    }
    out[rel.empty() ? "." : rel] = line.str();
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = ::opendir(path.c_str());
    check(dir != nullptr, "opendir " + path);
    // The names are collected and the directory closed before descending, so a deep tree does not
    // use up descriptors.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    ::closedir(dir);
    // In name order, so that which name of a hard-linked inode counts as its first does not
    // depend on the order of creation.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) walk(root, rel.empty() ? name : rel + "/" + name, out, inodes);
}

}  // namespace

void enterPrivateMountNamespace() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "these tests exercise root-only operations: run them as root\n");
        std::exit(1);
    }
    check(::unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
    // A new namespace inherits the propagation settings of its mounts. Without this step, before
    // any other mount, the tmpfs on /tmp could spread to the namespace the process came from.
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // A /tmp of this namespace's own: scratch directories vanish even if a test aborts.
    check(::mount("kolvane-tests", "/tmp", "tmpfs", 0, "mode=1777") == 0, "mount tmpfs on /tmp");
}

Scratch::Scratch(const std::string& tmpfsOptions) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char templ[] = "/tmp/kolvane-fileops-XXXXXX";
    check(::mkdtemp(templ) != nullptr, "mkdtemp");
    path_ = templ;
    check(::mount("scratch", path_.c_str(), "tmpfs", 0, tmpfsOptions.c_str()) == 0, "mount tmpfs " + path_);
}

// The lazy detach works even while files below are open. It comes first because a mount point
// cannot be removed while in use.
Scratch::~Scratch() {
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
}

// An existing directory is reused, and its contents are hidden while the mount lasts.
void mountTmpfs(const std::string& path, const std::string& options) {
    if (!exists(path)) makeDir(path);
    check(::mount("scratch", path.c_str(), "tmpfs", 0, options.c_str()) == 0, "mount tmpfs " + path);
}

void makeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    check(::mkdir(path.c_str(), mode) == 0 || errno == EEXIST, "mkdir " + path);
    // mkdir's mode is cut by the umask: 0777 under umask 022 gives 0755. The explicit chmod sets
    // the exact mode, also on a directory that already existed.
    check(::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0, "chown/chmod " + path);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t uid, gid_t gid) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "create " + path);
    check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          "write " + path);
    // The mode comes last because changing the owner can clear set-id bits: an executable file set
    // to 04755 first would end as 0755.
    check(::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0, "fchown/fchmod " + path);
    ::close(fd);
}

void makeTree(const std::string& root, int dirs, int filesPerDir, std::size_t bytes, uid_t uid, gid_t gid) {
    makeDir(root, 0755, uid, gid);
    const std::string content(bytes, 'k');
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        makeDir(dir, 0755, uid, gid);
        for (int f = 0; f < filesPerDir; ++f)
            writeFile(dir + "/f" + std::to_string(f), content, 0644, uid, gid);
    }
}

struct stat lstatOf(const std::string& path) {
    struct stat st;
    check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    return st;
}

// Does not follow links, so a dangling link exists here.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

Manifest manifest(const std::string& root) {
    // A missing root gives a manifest of its own instead of an abort in lstatOf, so states before
    // and after a removal can be compared.
    if (!exists(root)) return {{".", "missing"}};
    Manifest out;
    std::map<ino_t, std::string> inodes;
    walk(root, "", out, inodes);
    return out;
}

Child::Child(uid_t uid, gid_t gid, const std::function<void()>& body) {
    // Taken before the fork so that the child can notice a parent that died before the death
    // signal was armed; no signal would come for that.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ != 0) return;
    // Groups go first and the user id last, since giving up root also gives up the right to change
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        _exit(126);
    // After the change of ids, which clears the death signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(127);
    try {
        body();
    } catch (...) {
        _exit(125);
    }
    // _exit keeps the child from running the test's exit handlers or flushing its copied output
    // buffers.
    _exit(0);
}

bool Child::wait() {
    if (pid_ < 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    // Marks the child as reaped: a later stop does nothing, so it cannot signal a process that has
    // since received the same pid.
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Child::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie remains.
    wait();
}

namespace {

// Runs `body` in a child process after `setup`; true when both returned without a failed
// expectation.
bool inChild(const std::function<bool()>& setup, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        if (!setup()) _exit(126);
        try {
            body();
        } catch (...) {
            _exit(125);
        }
        // Failures recorded in the child reach the test only through this status. The fork also
        // copies earlier results, so an expectation that failed before the call gives 1 too.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool withDescriptorLimit(rlim_t limit, const std::function<void()>& body) {
    return inChild(
        [limit] {
            // Bounds new descriptor numbers: with 64 the highest is 63. Descriptors already open
            // above the limit stay open.
            const rlimit both{limit, limit};
            return ::setrlimit(RLIMIT_NOFILE, &both) == 0;
        },
        body);
}

bool withoutCapabilities(const std::vector<int>& dropped, const std::function<void()>& body) {
    return inChild(
        [&dropped] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
            // Starts from the current sets, so capabilities not listed are kept.
            if (::syscall(SYS_capget, &header, data) != 0) return false;
            for (const int cap : dropped) {
                // Each set spans two 32-bit words: capability 38 is bit 6 of word 1. Clearing it
                // from the permitted set as well keeps the body from simply raising it again.
                const __u32 bit = 1u << (cap % 32);
                data[cap / 32].effective &= ~bit;
                data[cap / 32].permitted &= ~bit;
                data[cap / 32].inheritable &= ~bit;
            }
            return ::syscall(SYS_capset, &header, data) == 0;
        },
        body);
}

}  // namespace TestSupport
