// One message on a Unix socket together with its control messages: the descriptors passed
// along (SCM_RIGHTS) and the kernel's account of the sender (SCM_CREDENTIALS, SCM_PIDFD).
// The one place that sets up a msghdr for either direction.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Fd.h"

namespace Transport {

// Descriptors one received message may carry before its control data counts as cut off.
inline constexpr std::size_t kMaxReceivedDescriptors = 16;

struct SocketMessage {
    ssize_t bytes = -1;  // -1: recvmsg failed, with `error`
    int error = 0;
    bool truncated = false;                 // the data did not fit the buffer (MSG_TRUNC)
    bool controlTruncated = false;          // control data was cut off (MSG_CTRUNC)
    bool unexpectedControl = false;         // a control message of another kind than the three below
    std::vector<Platform::Fd> descriptors;  // SCM_RIGHTS, in the order sent
    std::optional<ucred> credentials;       // SCM_CREDENTIALS
    // SCM_PIDFD as the kernel stored it: a descriptor (owned by `pidfd`), or a negative errno
    // when the sender had gone.
    std::optional<int> pidfdValue;
    Platform::Fd pidfd;
};

// One recvmsg (retried on EINTR) of at most `capacity` bytes into `buffer`, with room for
// `maxDescriptors` (at most kMaxReceivedDescriptors) passed descriptors, received close-on-exec.
SocketMessage receiveMessage(int fd, char* buffer, std::size_t capacity, std::size_t maxDescriptors,
                             int flags = 0);

// One sendmsg (retried on EINTR, never SIGPIPE) of `size` bytes with `descriptors` passed
// along; true when all bytes went.
bool sendMessageWithDescriptors(int fd, const char* data, std::size_t size, std::span<const int> descriptors,
                                int flags = 0);

}  // namespace Transport
