// What the scripted test peers share: connecting to the helper's socket, writing bytes whole,
// sending one control message with them, and printing the helper's next message.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace PeerIo {

// A connected stream socket, or -1.
inline int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False when the connection took less than all of `bytes`.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends `bytes` in one message with one control message of `level` and `type` (a descriptor
// with SCM_RIGHTS, credentials with SCM_CREDENTIALS). False when not all of `bytes` went.
template <typename Payload>
bool sendWithControl(int fd, std::string_view bytes, int level, int type, const Payload& payload) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(Payload))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof(Payload));
    std::memcpy(CMSG_DATA(c), &payload, sizeof payload);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Prints the next NUL-terminated message, or "EOF" when the other side closed first, on a
// line of its own. False when nothing more came within `patience`.
inline bool printNextMessage(int fd, std::chrono::milliseconds patience) {
    std::string message;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return false;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) {
            message = "EOF";
            break;
        }
        if (c == '\0') break;
        message.push_back(c);
    }
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace PeerIo
