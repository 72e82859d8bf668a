// The process toolkit (see Process.h).
#include "Platform/Process.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "Platform/ProcText.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace Platform::Process {

Fd pidfdOf(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool ended(int pidfd) {
    pollfd gone{pidfd, POLLIN, 0};
    return ::poll(&gone, 1, 0) != 0;
}

bool pidfdNames(int proc, int pidfd, pid_t pid) {
    const std::string fdinfo = "self/fdinfo/" + std::to_string(pidfd);
    return pid > 0 &&
           numberAfter(readSmallFile(proc, fdinfo.c_str()), "\nPid:") == static_cast<std::uint64_t>(pid);
}

bool inOwnUserNamespace(int proc, int procDir) {
    struct stat theirs {};
    struct stat own {};
    return ::fstatat(procDir, "ns/user", &theirs, 0) == 0 && ::fstatat(proc, "self/ns/user", &own, 0) == 0 &&
           theirs.st_dev == own.st_dev && theirs.st_ino == own.st_ino;
}

bool raiseDescriptorLimit() {
    static std::once_flag once;
    static bool raised = true;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
        limit.rlim_cur = limit.rlim_max;
        raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
    return raised;
}

}  // namespace Platform::Process
