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
#include <stdexcept>
#include <string>
#include <vector>

#include "TestTime.h"

namespace TestSupport {

// Long enough never to run out on a healthy run (60 s times KOLVANE_TEST_TIME_SCALE).
inline std::chrono::milliseconds patience() { return TestTime::scaled(std::chrono::seconds(60)); }

class HeldOpen {
public:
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
    int fanotify_;
    std::vector<int> held_;
};

}  // namespace TestSupport
