#include "front/ReplyStream.h"

#include <sys/socket.h>

#include <cerrno>

namespace Transport::detail {

namespace {

// Bytes of `rest` that one send took without waiting (0 when the socket is full), or -1 when
// the connection is broken.
ssize_t sendWithoutWaiting(int fd, std::string_view rest) {
    for (;;) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool sendAll(int fd, std::string_view rest) {
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool sendMessage(int fd, std::string_view json) {
    std::string frame(json);
    frame.push_back('\0');
    return sendAll(fd, frame);
}

bool ReplyStream::flushWithoutWaiting() {
    while (!unsent_.empty()) {
        const ssize_t n = sendWithoutWaiting(fd_, unsent_);
        if (n < 0) failed_ = true;
        if (n <= 0) return false;
        unsent_.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

void ReplyStream::progress(std::string json) {
    // The last reply may be on its way (a misbehaving object); progress never waits for it.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || state_ != State::Open || oneway_ || failed_) return;
    // A state repeated is sent again: a batch held up (a slow disk) still shows it is alive.
    if (!flushWithoutWaiting()) return;
    json.push_back('\0');
    const ssize_t n = sendWithoutWaiting(fd_, json);
    if (n < 0) failed_ = true;
    if (n <= 0) return;
    unsent_ = json.substr(static_cast<std::size_t>(n));
}

void ReplyStream::finish(std::string_view json) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;
    state_ = State::Answered;
    if (oneway_ || failed_) return;
    // A progress reply cut short would otherwise run into this one.
    failed_ = !sendAll(fd_, unsent_) || !sendMessage(fd_, json);
    unsent_.clear();
}

bool ReplyStream::close() {
    std::lock_guard lock(mutex_);
    const bool answered = state_ == State::Answered;
    state_ = State::Closed;
    return answered && !failed_;
}

}  // namespace Transport::detail
