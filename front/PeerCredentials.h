// Reading a connection's socket together with the kernel's account of who sent each chunk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/Fd.h"

namespace Transport::detail {

// The sender of one received chunk, as the kernel attested it (SCM_CREDENTIALS, SCM_PIDFD).
struct Sender {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    Platform::Fd pidfd;    // invalid when the kernel sends no SCM_PIDFD
    bool exited = false;   // the sender was gone when its bytes were read (pidfd then invalid)
    ino_t pidfdInode = 0;  // tells two processes with the same (reused) pid apart

    bool sameProcess(const Sender& other) const;
};

struct Received {
    enum class Status { Data, Closed, Fatal };
    Status status = Status::Closed;
    std::size_t bytes = 0;
    // nullopt when the kernel named no sender; such bytes are never delivered.
    std::shared_ptr<const Sender> sender;
};

// One recvmsg of at most `capacity` bytes; all bytes come from one sender. Descriptors
// the peer passes are closed at once; a truncated control message is Fatal.
Received receiveChunk(int fd, char* buffer, std::size_t capacity);

}  // namespace Transport::detail
