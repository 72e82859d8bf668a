// A stand-alone peer for the transport tests, built unsigned and signed. Arguments:
//   --fd | --connect PATH   use inherited descriptor 10, or connect to PATH
//   send:TEXT  raw:TEXT     write TEXT followed by a NUL, or TEXT alone
//   queue:TEXT              TEXT and a NUL go out in one write with the next send: or raw:
//   read                    print the next message, or "EOF", on its own line
//   stop                    stop (SIGSTOP) so that the process stays alive, unmoving
//   pid                     print the process id on its own line
//   exec:PROGRAM            become PROGRAM --fd REST... (same process, same connection)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PeerIo.h"
#include "TestTime.h"

namespace {

using PeerIo::sendAll;

bool readMessage(int fd) { return PeerIo::printNextMessage(fd, TestTime::scaled(std::chrono::seconds(5))); }

}  // namespace

// Run with differing real and effective users, this program is not dumpable, and
// LeakSanitizer (in a sanitizer build) can neither read its options nor stop its threads to
// look for leaks: it ends the program with a fatal error. Leaks are looked for in the runs as
// one user.
extern "C" int __lsan_is_turned_off() { return getuid() != geteuid(); }

int main(int argc, char** argv) {
    int fd = -1;
    std::string queued;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--fd") {
            fd = 10;
        } else if (arg == "--connect" && i + 1 < argc) {
            if ((fd = PeerIo::connectTo(argv[++i])) < 0) return 2;
        } else if (arg.starts_with("queue:")) {
            queued += std::string(arg.substr(6)) + '\0';
        } else if (arg.starts_with("send:")) {
            if (!sendAll(fd, std::exchange(queued, "") + std::string(arg.substr(5)) + '\0')) return 3;
        } else if (arg.starts_with("raw:")) {
            if (!sendAll(fd, std::exchange(queued, "") + std::string(arg.substr(4)))) return 3;
        } else if (arg == "read") {
            if (!readMessage(fd)) return 4;
            std::fflush(stdout);
        } else if (arg.starts_with("exec:")) {
            if (fd != 10 && ::dup2(fd, 10) != 10) return 5;
            std::vector<char*> args{argv[i] + 5, const_cast<char*>("--fd")};
            for (int j = i + 1; j < argc; ++j) args.push_back(argv[j]);
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            return 5;
        } else if (arg == "stop") {
            ::raise(SIGSTOP);
        } else if (arg == "pid") {
            std::printf("%d\n", static_cast<int>(::getpid()));
            std::fflush(stdout);
        } else {
            return 1;
        }
    }
    return 0;
}
