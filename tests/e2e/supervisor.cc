// A stand-in for systemd's socket activation, for tests: holds the listening socket and
// starts the daemon on demand, again and again.
//
//   supervisor SOCKET_PATH DAEMON [ARG...]
//
// Binds SOCKET_PATH (mode 0666, a stale socket replaced), then forever: waits until the socket
// is readable (a client is connecting), starts DAEMON with the listening socket as fd 3 and
// LISTEN_FDS=1, LISTEN_PID=<its pid> (as systemd does with Accept=no), and waits for it to end.
// Every start and end is reported on stdout, one line each, flushed at once:
//   start <pid>
//   exit <pid> <status>        (or: signal <pid> <signal number>)
// On SIGTERM or SIGINT, or when its parent dies, it stops the daemon (SIGTERM), waits for it
// and ends with status 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Fd.h"

namespace {

constexpr int kListenFd = 3;  // SD_LISTEN_FDS_START
constexpr int kBacklog = 128;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "supervisor: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

Platform::Fd bindSocket(const std::string& path) {
    Platform::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        die(path.c_str());
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (chmod(path.c_str(), 0666) != 0) die("chmod");
    if (listen(fd.get(), kBacklog) != 0) die("listen");
    return fd;
}

// In the child: the socket becomes fd 3 (without close-on-exec), and the variables name
// the child itself, exactly as sd_listen_fds() expects.
[[noreturn]] void execDaemon(int listenFd, char** argv) {
    // dup2 onto itself would leave close-on-exec set.
    if ((listenFd == kListenFd ? fcntl(kListenFd, F_SETFD, 0) : dup2(listenFd, kListenFd)) < 0) die("dup2");
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDNAMES", "helper", 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    die(argv[0]);
}

bool stopRequested() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
}

// Waits up to one short tick; true when `fd` is readable.
bool waitReadable(int fd) {
    constexpr int kTickMs = 50;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, kTickMs);
    if (n < 0 && errno != EINTR) die("poll");
    return n > 0 && (p.revents & POLLIN);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: supervisor SOCKET_PATH DAEMON [ARG...]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    // Stop requests are blocked and looked for between short waits, so that the daemon
    // being supervised can be stopped first and is never orphaned.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    const Platform::Fd listenFd = bindSocket(argv[1]);
    for (;;) {
        if (stopRequested()) return 0;
        if (!waitReadable(listenFd.get())) continue;

        const pid_t child = fork();
        if (child < 0) die("fork");
        if (child == 0) execDaemon(listenFd.get(), argv + 2);
        std::printf("start %d\n", static_cast<int>(child));
        const Platform::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
        if (!pidfd) die("pidfd_open");
        while (!waitReadable(pidfd.get())) {
            if (stopRequested()) {
                kill(child, SIGTERM);
                waitpid(child, nullptr, 0);
                return 0;
            }
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) die("waitpid");
        }
        if (WIFEXITED(status))
            std::printf("exit %d %d\n", static_cast<int>(child), WEXITSTATUS(status));
        else
            std::printf("signal %d %d\n", static_cast<int>(child), WTERMSIG(status));
    }
}
