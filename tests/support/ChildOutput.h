// What a child process writes into a pipe, and how it ended.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace TestSupport {

// Everything `fd` yields until end of file; a read error other than EINTR ends it early.
inline std::string readToEnd(int fd) {
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0)
            output.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    return output;
}

// Waits for the child `pid` to end; its wait status (0 if it cannot be waited for).
inline int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

}  // namespace TestSupport
