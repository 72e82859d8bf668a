// The process toolkit: what the daemon knows about a process by its pidfd, and the one
// descriptor limit of its own process. Used by the core (the fronts it starts, the senders it
// opens executables for), the front (the senders of its clients' bytes) and the file operations.
#pragma once

#include <sys/types.h>

#include "Platform/Fd.h"

namespace Platform::Process {

// A pidfd of process `pid` (pidfd_open), which trusts the pid as of this call; invalid with
// errno set when there is none.
Fd pidfdOf(pid_t pid);

// Whether `pidfd`'s process has ended (its pidfd reads as ready); a pidfd that cannot be
// polled counts as ended.
bool ended(int pidfd);

// Whether `pidfd` names process `pid` (/proc/self/fdinfo says so); `proc` is an open /proc.
// False once the process has been reaped, and for a pidfd of another process.
bool pidfdNames(int proc, int pidfd, pid_t pid);

// Whether the process whose /proc/<pid> directory is `procDir` lives in this process's own user
// namespace; `proc` is an open /proc.
bool inOwnUserNamespace(int proc, int procDir);

// Raises this process's soft limit on open descriptors to its hard one, once (a walk of a large
// tree holds one descriptor per queued directory, a connection a few); false when that failed
// (the old limit still works, only sooner full).
bool raiseDescriptorLimit();

}  // namespace Platform::Process
