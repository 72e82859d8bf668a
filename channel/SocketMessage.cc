// Messages with control data on Unix sockets (see SocketMessage.h).
#include "channel/SocketMessage.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Older C libraries lack the pidfd credential (Linux 6.5).
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace Transport {

namespace {

constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int)) +
                                      CMSG_SPACE(sizeof(int) * kMaxReceivedDescriptors);

}  // namespace

SocketMessage receiveMessage(int fd, char* buffer, std::size_t capacity, std::size_t maxDescriptors,
                             int flags) {
    union {
        cmsghdr align;
        char bytes[kControlBytes];
    } control;
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    // Room for the credentials and the pidfd always; for descriptors only as many as asked.
    msg.msg_controllen = CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int)) +
                         CMSG_SPACE(sizeof(int) * std::min(maxDescriptors, kMaxReceivedDescriptors));

    SocketMessage result;
    do {
        result.bytes = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (result.bytes < 0 && errno == EINTR);
    if (result.bytes < 0) {
        result.error = errno;
        return result;
    }
    result.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    result.controlTruncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                result.descriptors.emplace_back(passed);
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                   c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            result.credentials = cred;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_PIDFD &&
                   c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int pidfd;
            std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
            result.pidfdValue = pidfd;
            if (pidfd >= 0) result.pidfd.reset(pidfd);
        } else {
            result.unexpectedControl = true;
        }
    }
    return result;
}

bool sendMessageWithDescriptors(int fd, const char* data, std::size_t size, std::span<const int> descriptors,
                                int flags) {
    iovec iov{const_cast<char*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int) * kMaxReceivedDescriptors)];
    } control{};
    if (descriptors.size() > kMaxReceivedDescriptors) {
        errno = EINVAL;
        return false;
    }
    if (!descriptors.empty()) {
        msg.msg_control = control.bytes;
        msg.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), descriptors.data(), descriptors.size() * sizeof(int));
    }
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

}  // namespace Transport
