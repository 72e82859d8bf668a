// Built programs as the tests in the sandbox (sandbox.sh) run them.
//
// The build tree may lie anywhere: below /tmp, which the daemon's private /tmp hides from it,
// or below a directory that only root may search (/root, a 0700 folder from mktemp -d), which
// the test users cannot pass. So a test never runs a program from the build tree: it runs a
// byte-for-byte copy (signatures intact) in a tmpfs that it mounts inside the sandbox's private
// mount namespace, at /run/kolvane-programs, root-owned and mode 0755 all the way down.
//
// Programs are named relative to the directory of the running test executable, so that a
// build tree reached through another path (a bind mount) finds its own programs.
//
// A test that runs outside the sandbox and starts a program as another user uses a
// ReachableCopy instead: the same kind of copy, in a folder of its own below /tmp.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Sandbox {

inline constexpr const char* kProgramsDir = "/run/kolvane-programs";

// The directory of the running executable, as this process reached it.
inline std::string selfDirectory() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
    const std::string self(buffer, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

namespace detail {

inline void mountProgramsDir() {
    const char* inSandbox = std::getenv("KOLVANE_SANDBOX");
    if (!inSandbox || std::strcmp(inSandbox, "1") != 0)
        throw std::runtime_error(
            "copies of programs need the sandbox: run me through tests/sandbox/sandbox.sh");
    if (mkdir(kProgramsDir, 0755) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), std::string("mkdir ") + kProgramsDir);
    if (mount("kolvane-programs", kProgramsDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        throw std::system_error(errno, std::generic_category(),
                                std::string("mount tmpfs on ") + kProgramsDir);
}

inline void copyFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::system_error(errno, std::generic_category(), "open " + from);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0) {
        const int err = errno;
        close(in);
        throw std::system_error(err, std::generic_category(), "create " + to);
    }
    char buffer[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n && err == 0;) {
            const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) err = errno;
            if (w > 0) done += w;
        }
        if (err != 0) break;
    }
    if (err == 0 && fchmod(out, 0755) != 0) err = errno;
    close(in);
    if (close(out) != 0 && err == 0) err = errno;
    if (err != 0) throw std::system_error(err, std::generic_category(), "copy " + from + " to " + to);
}

}  // namespace detail

// A copy of the program at `relative` (to the test executable's directory; an absolute path
// is taken as it is) in /run/kolvane-programs, made on first use. Copy every program a test
// needs before it starts children: a child forked while a copy is being written would keep
// it open for writing, and executing it would fail.
inline std::string program(const std::string& relative) {
    static std::mutex mutex;
    static std::map<std::string, std::string> copies;
    const std::lock_guard lock(mutex);
    if (copies.empty()) detail::mountProgramsDir();
    const std::string source = relative.starts_with('/') ? relative : selfDirectory() + "/" + relative;
    auto& copy = copies[source];
    if (copy.empty()) {
        // Under its own name; in a folder of its own when another program has that name.
        std::string dir = kProgramsDir;
        if (access((dir + source.substr(source.rfind('/'))).c_str(), F_OK) == 0) {
            dir += "/" + std::to_string(copies.size());
            if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0)
                throw std::system_error(errno, std::generic_category(), "mkdir " + dir);
        }
        const std::string target = dir + source.substr(source.rfind('/'));
        detail::copyFile(source, target);
        copy = target;
    }
    return copy;
}

// A byte-for-byte copy of `program` (an absolute path) in a fresh root-owned 0755 folder
// below /tmp, for a test outside the sandbox that runs it as another user, who may not be
// able to reach the build tree. Made before any child is forked (see program()); removed with
// the object.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::string& program) {
        char dir[] = "/tmp/kolvane-program-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        dir_ = dir;
        path_ = dir_ + program.substr(program.rfind('/'));
        try {
            if (::chmod(dir_.c_str(), 0755) != 0)
                throw std::system_error(errno, std::generic_category(), "chmod " + dir_);
            detail::copyFile(program, path_);
        } catch (...) {
            remove();
            throw;
        }
    }
    ~ReachableCopy() { remove(); }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;

    const std::string& path() const { return path_; }

private:
    void remove() const {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    std::string dir_;
    std::string path_;
};

}  // namespace Sandbox
