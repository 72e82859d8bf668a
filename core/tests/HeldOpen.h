// Holds back every opening of one file until released, so that a copy of the tree it is in
// stays in progress for as long as a test needs: the kernel asks this process first
// (a fanotify permission event) and waits for its answer. Needs root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestTime.h"

namespace TestSupport {

// Long enough never to run out on a healthy run (60 s times KOLVANE_TEST_TIME_SCALE).
inline std::chrono::milliseconds patience() { return TestTime::scaled(std::chrono::seconds(60)); }

class HeldOpen {
public:
    // Why no file can be held here, or nullopt when it can: fanotify's permission events need
    // root, a kernel built with them, and no filter (a container's) that denies fanotify_init.
    // A test that holds a file skips with this reason.
    static std::optional<std::string> unavailable() {
        const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return std::nullopt;
        }
        const int err = errno;
        std::string why = std::string("fanotify_init(FAN_CLASS_CONTENT) fails here: ") + std::strerror(err);
        if (err == EPERM && underSeccompFilter())
            why += " (a seccomp filter, a container's?, denies it)";
        else if (err == EPERM)
            why += " (it needs CAP_SYS_ADMIN in the initial user namespace)";
        else if (err == ENOSYS || err == EINVAL)
            why += " (the kernel lacks fanotify or its permission events)";
        return why + "; this test holds a file open with a fanotify permission event";
    }

    explicit HeldOpen(const std::string& path)
        : fanotify_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC)) {
        if (fanotify_ < 0) throw std::runtime_error(std::string("fanotify_init: ") + std::strerror(errno));
        if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
            ::close(fanotify_);
            throw std::runtime_error("fanotify_mark " + path + ": " + std::strerror(errno));
        }
    }
    ~HeldOpen() { release(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    // Waits until someone tries to open the file; false when nobody did within patience().
    bool waitForOpen() {
        const auto deadline = std::chrono::steady_clock::now() + patience();
        while (held_.empty() && fanotify_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fanotify_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
            if (n <= 0) continue;
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
                 event = FAN_EVENT_NEXT(event, n)) {
                if (event->fd >= 0) held_.push_back(event->fd);
            }
        }
        return !held_.empty();
    }

    // Lets the held openings, and all later ones, go on.
    void release() {
        for (const int fd : held_) {
            const fanotify_response allow{fd, FAN_ALLOW};
            (void)!::write(fanotify_, &allow, sizeof allow);
            ::close(fd);
        }
        held_.clear();
        if (fanotify_ >= 0) ::close(fanotify_);  // allows whatever is still pending
        fanotify_ = -1;
    }

private:
    // Whether a seccomp filter restricts this process's system calls ("Seccomp: 2").
    static bool underSeccompFilter() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Seccomp:")) return line.find('2') != std::string::npos;
        return false;
    }

    int fanotify_;
    std::vector<int> held_;
};

}  // namespace TestSupport
