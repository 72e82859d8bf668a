// Kernel-attested senders of the bytes on a Unix stream socket.
#include "PeerCredentials.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

// Older C libraries lack the pidfd credential (Linux 6.5).
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif
// The user namespace of a pidfd's process as a descriptor (Linux 6.11).
#ifndef PIDFD_GET_USER_NAMESPACE
#define PIDFD_GET_USER_NAMESPACE _IO(0xFF, 9)
#endif

namespace Transport::detail {

namespace {

// Descriptors a peer may pass in one chunk before the control buffer overflows. A client
// has no reason to pass any; we only need room to receive and close them.
constexpr std::size_t kMaxPassedFds = 16;
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds);

void closePassedFds(const cmsghdr* cmsg) {
    const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
        if (fd >= 0) ::close(fd);
    }
}

// A namespace as the kernel names it: the device and inode of its nsfs file.
struct NamespaceId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NamespaceId&) const = default;
};

std::optional<NamespaceId> namespaceOf(const struct stat& st) {
    if (st.st_ino == 0) return std::nullopt;
    return NamespaceId{st.st_dev, st.st_ino};
}

std::optional<NamespaceId> ownUserNamespace() {
    static const std::optional<NamespaceId> own = [] {
        struct stat st {};
        return ::stat("/proc/self/ns/user", &st) == 0 ? namespaceOf(st) : std::nullopt;
    }();
    return own;
}

// The sender's user namespace: through its pidfd where the kernel can say (no pid involved),
// else through /proc/<pid>, which the pidfd, still alive afterwards, proves was the sender's.
std::optional<NamespaceId> userNamespaceOf(const Sender& sender) {
    struct stat st {};
    if (sender.pidfd) {
        Platform::Fd ns(::ioctl(sender.pidfd.get(), PIDFD_GET_USER_NAMESPACE, 0));
        if (ns) return ::fstat(ns.get(), &st) == 0 ? namespaceOf(st) : std::nullopt;
        // ESRCH: gone; EACCES, EPERM: not ours to look at. Only an older kernel falls back.
        if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) return std::nullopt;
    }
    const std::string procPath = "/proc/" + std::to_string(sender.pid);
    Platform::Fd procDir(::open(procPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!procDir || ::fstatat(procDir.get(), "ns/user", &st, 0) != 0) return std::nullopt;
    if (sender.pidfd) {
        pollfd ended{sender.pidfd.get(), POLLIN, 0};
        if (::poll(&ended, 1, 0) != 0) return std::nullopt;
    }
    return namespaceOf(st);
}

}  // namespace

bool inOwnUserNamespace(const Sender& sender) {
    if (sender.exited || sender.pid <= 0) return false;
    const std::optional<NamespaceId> own = ownUserNamespace();
    const std::optional<NamespaceId> theirs = userNamespaceOf(sender);
    return own && theirs && *own == *theirs;
}

bool Sender::sameProcess(const Sender& other) const {
    return pid == other.pid && uid == other.uid && exited == other.exited && pidfdInode == other.pidfdInode;
}

void enableSenderCredentials(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt(SO_PASSCRED)");
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) != 0 && errno != ENOPROTOOPT)
        throw std::system_error(errno, std::generic_category(), "setsockopt(SO_PASSPIDFD)");
}

Received receiveChunk(int fd, char* buffer, std::size_t capacity) {
    union {
        cmsghdr align;
        char bytes[kControlBytes];
    } control;
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;

    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);

    Received result;
    auto sender = std::make_shared<Sender>();
    bool haveCredentials = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            closePassedFds(c);
        } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            sender->pid = cred.pid;
            sender->uid = cred.uid;
            haveCredentials = true;
        } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int pidfd;
            std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
            // The kernel stores a negative errno here when the sender has already gone, or
            // (since Linux 6.16) a pidfd of the gone process, which is readable at once.
            // Either way nothing is left to verify: the process that now has the pid, if
            // any, is another one.
            if (pidfd >= 0) {
                sender->pidfd.reset(pidfd);
                struct stat st;
                if (::fstat(pidfd, &st) == 0) sender->pidfdInode = st.st_ino;
                pollfd ended{pidfd, POLLIN, 0};
                if (::poll(&ended, 1, 0) != 0) sender->pidfd.reset();
            }
            sender->exited = !sender->pidfd;
        }
    }

    if (n < 0) {
        result.status = (errno == ECONNRESET) ? Received::Status::Closed : Received::Status::Fatal;
        return result;
    }
    // Credentials or descriptors were cut off: we cannot know who sent these bytes.
    if (msg.msg_flags & MSG_CTRUNC) {
        result.status = Received::Status::Fatal;
        return result;
    }
    if (n == 0) {
        result.status = Received::Status::Closed;
        return result;
    }
    result.status = Received::Status::Data;
    result.bytes = static_cast<std::size_t>(n);
    // A pid of 0 means the sender lives in a pid namespace we cannot see.
    if (haveCredentials && sender->pid > 0) result.sender = std::move(sender);
    return result;
}

}  // namespace Transport::detail
