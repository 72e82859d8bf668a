// What the front's sender gate would pay per message if the kernel-identity checks of the
// sender ran in the core: one Executable request over a connection's channel to a core in
// another process (which opens /proc/<pid>/exe after its uid, namespace and pidfd checks and
// passes the descriptor back), beside the check the in-process gate makes today (one fstatat
// of /proc/<pid>/exe), the check a front can make alone on the witness the core handed it, and
// a bare round trip over the same kind of channel.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Fd.h"
#include "channel/CoreProtocol.h"
#include "core/Core.h"

namespace {

namespace Wire = Helper::CoreProtocol;

// A core process serving one channel; killed at the end.
class CoreProcess {
public:
    CoreProcess() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pair[0]);
            Helper::CoreConnection(Platform::Fd(pair[1]), ::geteuid(), nullptr, [] { return true; }).serve();
            ::_exit(0);
        }
        ::close(pair[1]);
        front_.reset(pair[0]);
    }
    ~CoreProcess() {
        front_.reset();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int front() const { return front_.get(); }

private:
    pid_t pid_ = -1;
    Platform::Fd front_;
};

// An echo process on a channel of the same kind: the floor of any round trip to the core.
class EchoProcess {
public:
    EchoProcess() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pair[0]);
            char buffer[64];
            for (;;) {
                const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(pair[1], buffer, static_cast<std::size_t>(n), 0) != n) ::_exit(0);
            }
        }
        ::close(pair[1]);
        front_.reset(pair[0]);
    }
    ~EchoProcess() {
        front_.reset();
        ::waitpid(pid_, nullptr, 0);
    }
    int front() const { return front_.get(); }

private:
    pid_t pid_ = -1;
    Platform::Fd front_;
};

void BM_GateCheckInProcess(benchmark::State& state) {
    Platform::Fd procDir(
        ::open(("/proc/" + std::to_string(::getpid())).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (auto _ : state) {
        struct stat exe {};
        if (::fstatat(procDir.get(), "exe", &exe, 0) != 0) state.SkipWithError("fstatat");
        benchmark::DoNotOptimize(exe);
    }
}
BENCHMARK(BM_GateCheckInProcess);

// The check a front can make alone: one byte of the witness the core opened for the process.
void BM_GateCheckByWitness(benchmark::State& state) {
    const Helper::SenderImage image = Helper::executableOf(::getpid(), -1, ::geteuid());
    if (!image.witness) {
        state.SkipWithError("no witness");
        return;
    }
    for (auto _ : state) {
        if (!Helper::imageLives(image.witness.get())) state.SkipWithError("image ended");
    }
}
BENCHMARK(BM_GateCheckByWitness);

void BM_ChannelRoundTrip(benchmark::State& state) {
    EchoProcess echo;
    const std::string record = Wire::encode(Wire::Request{Wire::Executable{::getpid()}});
    char reply[64];
    for (auto _ : state) {
        if (::send(echo.front(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()) ||
            ::recv(echo.front(), reply, sizeof reply, 0) <= 0)
            state.SkipWithError("echo");
    }
}
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime();

void BM_GateCheckThroughCore(benchmark::State& state) {
    CoreProcess core;
    const std::string record = Wire::encode(Wire::Request{Wire::Executable{::getpid()}});
    for (auto _ : state) {
        if (::send(core.front(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
            state.SkipWithError("send");
        char reply[16];
        char control[CMSG_SPACE(sizeof(int))];
        iovec iov{reply, sizeof reply};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(core.front(), &msg, MSG_CMSG_CLOEXEC) <= 0) state.SkipWithError("recvmsg");
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c == nullptr) {
            state.SkipWithError("no executable passed");
            break;
        }
        int exe;
        std::memcpy(&exe, CMSG_DATA(c), sizeof exe);
        struct stat st {};
        ::fstat(exe, &st);
        ::close(exe);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_GateCheckThroughCore)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
