// The confinement of the daemon's unprivileged front, the process that parses what users
// send: the framing and JSON of their messages and the code signatures of their executables.
// Once confined it holds no capability and no privileged id, cannot gain any (no_new_privs),
// cannot open a file for writing or create one, and may make only the system calls it needs
// (a seccomp allow-list; any other call ends the process).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

namespace Helper::FrontSandbox {

// The seccomp program: this architecture only (anything else, and on x86-64 the x32 calls,
// ends the process), then the allowed calls. openat is allowed for reading only (a write,
// create, truncate or append flag fails with EACCES); clone only for threads (a new process
// fails with EPERM); clone3 and openat2, whose flags the filter cannot read, fail with ENOSYS
// so that the C library falls back to the calls it can; ioctl only for the bytes queued on a
// socket. Every other call ends the process (SECCOMP_RET_KILL_PROCESS).
std::vector<sock_filter> filter();

// Confines the calling process, which must be single-threaded and root: no supplementary
// groups, real, effective and saved ids `uid` and `gid` (neither 0), every capability dropped
// from every set (the bounding set included), not dumpable, no_new_privs, killed (SIGKILL) when
// the thread that started it ends, then filter(). Throws std::system_error naming the step that
// failed, and std::runtime_error when its parent is no longer `parent` (it has ended already);
// the process must then end.
void confine(uid_t uid, gid_t gid, pid_t parent);

}  // namespace Helper::FrontSandbox
