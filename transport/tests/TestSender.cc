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

#include "TestTime.h"

namespace {

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool readMessage(int fd) {
    std::string message;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(TestTime::scaled(std::chrono::seconds(5)).count())) != 1)
            return false;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) {
            std::printf("EOF\n");
            return true;
        }
        if (c == '\0') break;
        message.push_back(c);
    }
    std::printf("%s\n", message.c_str());
    return true;
}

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
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, argv[++i], sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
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
