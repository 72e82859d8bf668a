// Who sent bytes on a connection's socket, as the kernel attested it (PeerCredentials.h).
#pragma once

#include <sys/types.h>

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

}  // namespace Transport::detail
