// Cold start and resident memory of the real daemon, side by side with the start of a minimal
// C++ program that links OpenSSL, in one run. Runs as root inside tests/sandbox/sandbox.sh:
//
//   coldstart_bench DAEMON OPENSSL_MINIMAL [ITERATIONS]
//
// Cold start: from the client's connect, while no daemon runs, to the first Version reply.
// The bench holds the listening socket like systemd and starts the daemon (fd 3, LISTEN_FDS=1)
// when it becomes readable; the client is this same signed binary, running as alice. After each
// sample the daemon is stopped (SIGTERM) so that the next sample starts cold again.
// For scale, also new connections to a daemon already running.
// Resident memory: VmRSS of an idle daemon holding one open, admitted connection.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KolvaneClient/Client.h"
#include "Platform/Fd.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kAlice = 61001;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "coldstart_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

Platform::Fd listenAt(const std::string& path) {
    Platform::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd.get(), 16) != 0)
        die("listen");
    return fd;
}

pid_t activate(int listenFd, const char* daemon) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        // dup2 onto itself would keep close-on-exec set.
        if ((listenFd == 3 ? fcntl(3, F_SETFD, 0) : dup2(listenFd, 3)) < 0) _exit(126);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        execl(daemon, daemon, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// A daemon that fails to answer must end the bench, not hang it.
constexpr int kTimeoutMs = 10'000;

void waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, kTimeoutMs)) < 0) {
        if (errno != EINTR) die("poll");
    }
    if (n == 0) {
        errno = ETIMEDOUT;
        die("waiting");
    }
}

long long readSample(int fd) {
    waitReadable(fd);
    long long ns = 0;
    if (read(fd, &ns, sizeof ns) != sizeof ns) die("client");
    return ns;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "coldstart_bench: daemon ended with status %d\n", status);
        std::exit(2);
    }
}

// The client, as alice: on every byte from `go`, connects, asks for the version, and sends
// back the nanoseconds from before connect to the reply. On 'h', connects and holds.
[[noreturn]] void clientLoop(int go, int done) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 ||
        setresuid(kAlice, kAlice, kAlice) != 0)
        die("drop privileges");
    char c;
    while (read(go, &c, 1) == 1) {
        const auto t0 = Clock::now();
        KolvaneClient::Client client = KolvaneClient::Client::connect();
        if (client.version() != "1") die("version");
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        if (write(done, &ns, sizeof ns) != sizeof ns) die("write");
        if (c == 'h') pause();
    }
    _exit(0);
}

double startOnce(const char* program) {
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(program);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Summary {
    double median, p10, p90, min;
};
Summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9), v.front()};
}

long statusKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: coldstart_bench DAEMON OPENSSL_MINIMAL [ITERATIONS]\n");
        return 2;
    }
    const char* daemon = argv[1];
    const char* yardstick = argv[2];
    const int iterations = argc > 3 ? std::atoi(argv[3]) : 200;
    signal(SIGPIPE, SIG_IGN);

    const Platform::Fd listenFd = listenAt(KolvaneClient::Client::defaultSocketPath());
    int go[2], done[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) die("pipe2");
    const pid_t client = fork();
    if (client == 0) clientLoop(go[0], done[1]);

    std::vector<double> cold, baseline;
    for (int i = 0; i < iterations; ++i) {
        if (write(go[1], "g", 1) != 1) die("write");
        waitReadable(listenFd.get());
        const pid_t pid = activate(listenFd.get(), daemon);
        const long long ns = readSample(done[0]);
        cold.push_back(static_cast<double>(ns) / 1e6);
        stop(pid);
        baseline.push_back(startOnce(yardstick));
    }

    // For scale: new connections to a daemon that is already running (signature cache warm).
    std::vector<double> warm;
    {
        if (write(go[1], "g", 1) != 1) die("write");
        waitReadable(listenFd.get());
        const pid_t running = activate(listenFd.get(), daemon);
        readSample(done[0]);
        for (int i = 0; i < iterations; ++i) {
            if (write(go[1], "g", 1) != 1) die("write");
            warm.push_back(static_cast<double>(readSample(done[0])) / 1e6);
        }
        stop(running);
    }

    // One admitted connection held open; the daemon then idles.
    if (write(go[1], "h", 1) != 1) die("write");
    waitReadable(listenFd.get());
    const pid_t pid = activate(listenFd.get(), daemon);
    readSample(done[0]);
    usleep(200'000);
    const long rss = statusKiB(pid, "VmRSS:"), hwm = statusKiB(pid, "VmHWM:");
    stop(pid);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);

    const Summary c = summarize(cold), b = summarize(baseline), w = summarize(warm);
    std::printf("%d samples each, interleaved\n", iterations);
    std::printf("%-44s %8s %8s %8s %8s\n", "", "median", "p10", "p90", "min");
    std::printf("%-44s %7.2fms %7.2fms %7.2fms %7.2fms\n", "cold start: connect -> first Version reply",
                c.median, c.p10, c.p90, c.min);
    std::printf("%-44s %7.2fms %7.2fms %7.2fms %7.2fms\n", "minimal C++ program with OpenSSL: start+exit",
                b.median, b.p10, b.p90, b.min);
    std::printf("%-44s %7.2fms %7.2fms %7.2fms %7.2fms\n", "running daemon: connect -> Version reply",
                w.median, w.p10, w.p90, w.min);
    std::printf("idle daemon with one open connection: VmRSS %ld KiB (%.2f MiB), VmHWM %ld KiB\n", rss,
                static_cast<double>(rss) / 1024.0, hwm);
    return 0;
}
