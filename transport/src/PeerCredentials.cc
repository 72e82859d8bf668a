// Kernel-attested senders of the bytes on a Unix stream socket.
#include "PeerCredentials.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "Transport/SocketMessage.h"

// Older C libraries lack the pidfd credential (Linux 6.5).
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
// The user namespace of a pidfd's process as a descriptor (Linux 6.11).
#ifndef PIDFD_GET_USER_NAMESPACE
#define PIDFD_GET_USER_NAMESPACE _IO(0xFF, 9)
#endif

namespace Transport::detail {

namespace {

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
    // Descriptors the peer passes are received only to be closed: a client has no reason to
    // pass any.
    SocketMessage message = receiveMessage(fd, buffer, capacity, kMaxReceivedDescriptors);
    message.descriptors.clear();

    Received result;
    if (message.bytes < 0) {
        result.status = (message.error == ECONNRESET) ? Received::Status::Closed : Received::Status::Fatal;
        return result;
    }
    // Credentials or descriptors were cut off: we cannot know who sent these bytes.
    if (message.controlTruncated) {
        result.status = Received::Status::Fatal;
        return result;
    }
    if (message.bytes == 0) {
        result.status = Received::Status::Closed;
        return result;
    }
    result.status = Received::Status::Data;
    result.bytes = static_cast<std::size_t>(message.bytes);

    auto sender = std::make_shared<Sender>();
    if (message.pidfdValue) {
        // The kernel stores a negative errno here when the sender has already gone, or
        // (since Linux 6.16) a pidfd of the gone process, which is readable at once.
        // Either way nothing is left to verify: the process that now has the pid, if
        // any, is another one.
        if (message.pidfd) {
            sender->pidfd = std::move(message.pidfd);
            struct stat st;
            if (::fstat(sender->pidfd.get(), &st) == 0) sender->pidfdInode = st.st_ino;
            pollfd ended{sender->pidfd.get(), POLLIN, 0};
            if (::poll(&ended, 1, 0) != 0) sender->pidfd.reset();
        }
        sender->exited = !sender->pidfd;
    }
    // A pid of 0 means the sender lives in a pid namespace we cannot see.
    if (message.credentials && message.credentials->pid > 0) {
        sender->pid = message.credentials->pid;
        sender->uid = message.credentials->uid;
        result.sender = std::move(sender);
    }
    return result;
}

}  // namespace Transport::detail
