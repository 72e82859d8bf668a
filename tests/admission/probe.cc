// A client of the helper for the admission tests, built unsigned, signed, signed for another
// identifier and as a tampered copy. Runs its arguments in order:
//   --socket PATH        connect to PATH
//   --receive            take the connection from descriptor 11 (SCM_RIGHTS), see handover
//   send:TEXT            write TEXT and its terminating NUL
//   read                 print the next message, or "EOF", on its own line
//   handover:PROGRAM     pass the connection to PROGRAM --receive REST..., where REST are the
//                        remaining arguments; wait for it and end with its status
//   --fd                 use the connection inherited as descriptor 10 (see exec)
//   raw:TEXT             write TEXT alone, without a NUL
//   sendfile:PATH        write the contents of PATH and a NUL
//   fork-read:N          a child keeps the connection and prints its next N messages (as
//                        read does) while this process goes on
//   exec:PROGRAM         become PROGRAM REST... in place; the connection, if it is to be
//                        kept, must be passed as --fd (it is descriptor 10 then)
//   senders:N            N child processes each write one byte (no NUL) and stay alive
//                        until this process ends; prints "sent" once all have written, then
//                        waits to be killed
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "PeerIo.h"
#include "TestTime.h"

extern char** environ;

namespace {

// The tampered copy of the probe has this text changed; it is otherwise the signed probe.
volatile const char kTamperMark[] = "KOLVANE-PROBE-ORIGINAL";

constexpr int kHandoverFd = 11;
constexpr int kInheritedFd = 10;

bool readFile(const char* path, std::string& out) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    std::fclose(file);
    return true;
}

using PeerIo::sendAll;

bool readMessage(int fd) { return PeerIo::printNextMessage(fd, TestTime::scaled(std::chrono::seconds(10))); }

int receiveConnection() {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(kHandoverFd, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

int handover(int connection, const char* program, char** rest, int restCount) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 5;
    std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("--receive")};
    for (int i = 0; i < restCount; ++i) argv.push_back(rest[i]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], kHandoverFd);
    pid_t pid;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 5;
    ::close(pair[1]);

    if (!PeerIo::sendWithControl(pair[0], std::string_view("\0", 1), SOL_SOCKET, SCM_RIGHTS, connection))
        return 5;
    // Only the receiver holds the connection from now on.
    ::close(connection);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 5;
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (kTamperMark[0] != 'K') return 9;
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            if ((fd = PeerIo::connectTo(argv[++i])) < 0) return 2;
        } else if (arg == "--receive") {
            if ((fd = receiveConnection()) < 0) return 6;
        } else if (arg.starts_with("send:")) {
            // A refused connection may already be closed; the next read reports it.
            sendAll(fd, std::string(arg.substr(5)) + '\0');
        } else if (arg == "read") {
            if (!readMessage(fd)) return 4;
        } else if (arg.starts_with("handover:")) {
            return handover(fd, argv[i] + 9, argv + i + 1, argc - i - 1);
        } else if (arg == "--fd") {
            fd = kInheritedFd;
        } else if (arg.starts_with("raw:")) {
            sendAll(fd, arg.substr(4));
        } else if (arg.starts_with("sendfile:")) {
            std::string bytes;
            if (!readFile(argv[i] + 9, bytes)) return 7;
            sendAll(fd, bytes + '\0');
        } else if (arg.starts_with("fork-read:")) {
            const int count = std::atoi(argv[i] + 10);
            std::fflush(stdout);
            const pid_t child = ::fork();
            if (child < 0) return 5;
            if (child == 0) {
                for (int n = 0; n < count; ++n) {
                    if (!readMessage(fd)) ::_exit(4);
                }
                ::_exit(0);
            }
        } else if (arg.starts_with("senders:")) {
            const int count = std::atoi(argv[i] + 8);
            int done[2];
            if (::pipe(done) != 0) return 5;
            for (int n = 0; n < count; ++n) {
                const pid_t child = ::fork();
                if (child < 0) return 5;
                if (child == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    // The daemon may have closed the connection already; that is fine.
                    (void)::send(fd, "x", 1, MSG_NOSIGNAL);
                    (void)!::write(done[1], "x", 1);
                    for (;;) ::pause();
                }
            }
            for (int n = 0; n < count; ++n) {
                char c;
                if (::read(done[0], &c, 1) != 1) return 5;
            }
            std::printf("sent\n");
            std::fflush(stdout);
            for (;;) ::pause();
        } else if (arg.starts_with("exec:")) {
            if (fd != kInheritedFd && ::dup2(fd, kInheritedFd) != kInheritedFd) return 5;
            std::vector<char*> args{argv[i] + 5};
            for (int j = i + 1; j < argc; ++j) args.push_back(argv[j]);
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            return 5;
        } else {
            return 1;
        }
    }
    return 0;
}
