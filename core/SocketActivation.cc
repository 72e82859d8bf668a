// The listening socket: handed over by systemd (sd_listen_fds(3) protocol), or bound by us.
#include "core/SocketActivation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "core/Listener.h"

// Older C libraries lack the pidfd credential (Linux 6.5).
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

namespace Transport {

namespace {

constexpr int kFirstActivatedFd = 3;  // SD_LISTEN_FDS_START
// A rename may race with another root process replacing the name; retry a few times.
constexpr int kPublishAttempts = 4;

[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

std::optional<long> parseDecimal(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// Whether some process listens on the socket file at `path`: a connection is accepted or
// the backlog is full. A stale file (no listener) refuses the connection.
bool someoneListensAt(const std::string& path) {
    Platform::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) fail("socket path " + path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    if (errno == EAGAIN) return true;
    fail("connect to " + path + " to see whether it is in use");
}

bool isSocketAt(int dirfd, const char* name) {
    struct stat st;
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
}

// Moves the bound socket `tmp` to `name`. Only a socket is ever replaced: RENAME_EXCHANGE
// swaps atomically, and whatever came out is checked before it is deleted (or swapped back).
void publish(int dirfd, const char* tmp, const char* name, const std::string& path) {
    for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
        if (::renameat2(dirfd, tmp, dirfd, name, RENAME_NOREPLACE) == 0) return;
        if (errno != EEXIST) fail("rename to " + path);
        if (::renameat2(dirfd, tmp, dirfd, name, RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;  // the old name vanished meanwhile
            fail("replace " + path);
        }
        if (isSocketAt(dirfd, tmp)) {
            ::unlinkat(dirfd, tmp, 0);
            return;
        }
        ::renameat2(dirfd, tmp, dirfd, name, RENAME_EXCHANGE);
        fail(path + " exists and is not a socket; not replacing it", EEXIST);
    }
    fail("replace " + path, EAGAIN);
}

}  // namespace

namespace detail {

void checkListeningUnixStream(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) fail("listening socket");
    if (!S_ISSOCK(st.st_mode)) fail("listening descriptor is not a socket", ENOTSOCK);
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) fail("getsockopt(SO_TYPE)");
    len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) fail("getsockopt(SO_ACCEPTCONN)");
    sockaddr_storage addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    if (addr.ss_family != AF_UNIX || type != SOCK_STREAM || !accepting)
        fail("listening socket is not a listening AF_UNIX stream socket", EPROTOTYPE);
}

std::optional<Platform::Fd> takeActivatedSocket() {
    const auto pid = parseDecimal(std::getenv("LISTEN_PID"));
    const auto count = parseDecimal(std::getenv("LISTEN_FDS"));
    // Children must not believe the sockets are theirs.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!pid || !count || *pid != ::getpid() || *count < 1) return std::nullopt;

    for (long i = 0; i < *count; ++i) {
        const int fd = kFirstActivatedFd + static_cast<int>(i);
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("activated descriptor " + std::to_string(fd));
        // Only the first is ours (the unit declares one socket); extra ones are closed.
        if (i > 0) ::close(fd);
    }
    checkListeningUnixStream(kFirstActivatedFd);
    return Platform::Fd(kFirstActivatedFd);
}

void enableSenderCredentials(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt(SO_PASSCRED)");
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) != 0 && errno != ENOPROTOOPT)
        throw std::system_error(errno, std::generic_category(), "setsockopt(SO_PASSPIDFD)");
}

}  // namespace detail

Platform::Fd listenAt(const std::string& path) {
    const auto slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
        fail("socket path " + path + " is not an absolute file name", EINVAL);
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const std::string tmp = "." + name + "." + std::to_string(::getpid()) + ".new";

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string tmpPath = (slash == 0 ? "" : dir) + "/" + tmp;
    if (tmpPath.size() >= sizeof addr.sun_path) fail("socket path " + path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, tmpPath.c_str(), tmpPath.size() + 1);

    Platform::Fd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) fail("open " + dir);
    // Refuse early, before binding anything, when the name is taken by a non-socket.
    struct stat st;
    const bool taken = ::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (taken && !S_ISSOCK(st.st_mode)) fail(path + " exists and is not a socket; not replacing it", EEXIST);
    // A socket someone still listens on is theirs (systemd's, or another daemon's): taking
    // the name would cut off every later client from them.
    if (taken && someoneListensAt(path))
        fail(path + " is in use: another process listens on it; not replacing it", EADDRINUSE);
    // A leftover of an earlier run with the same pid; anything else there is not ours.
    if (isSocketAt(dirfd.get(), tmp.c_str())) ::unlinkat(dirfd.get(), tmp.c_str(), 0);

    Platform::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) fail("socket");
    detail::enableSenderCredentials(sock.get());
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        fail("bind " + tmpPath);
    try {
        // Every user may connect; admission is decided per connection, not by file mode.
        if (::fchmodat(dirfd.get(), tmp.c_str(), 0666, 0) != 0) fail("chmod " + tmpPath);
        if (::listen(sock.get(), SOMAXCONN) != 0) fail("listen " + tmpPath);
        publish(dirfd.get(), tmp.c_str(), name.c_str(), path);
    } catch (...) {
        if (isSocketAt(dirfd.get(), tmp.c_str())) ::unlinkat(dirfd.get(), tmp.c_str(), 0);
        throw;
    }
    return sock;
}

namespace {

// The socket file this process created for its service, by directory and name, with the
// identity the name had right after it was published.
struct CreatedSocket {
    std::string dir;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<CreatedSocket>& createdSocket() {
    static std::optional<CreatedSocket> created;
    return created;
}

}  // namespace

Platform::Fd detail::listenAtAndRemember(const std::string& path) {
    Platform::Fd sock = listenAt(path);
    const auto slash = path.rfind('/');
    CreatedSocket created{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        created.device = st.st_dev;
        created.inode = st.st_ino;
        createdSocket() = std::move(created);
    }
    return sock;
}

void removeCreatedSocketFile() noexcept {
    const std::optional<CreatedSocket>& created = createdSocket();
    if (!created) return;
    // Only while the name still refers to our socket: a successor that replaced a name it
    // found dead keeps its own.
    const Platform::Fd dirfd(::open(created->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dirfd && ::fstatat(dirfd.get(), created->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode) && st.st_dev == created->device && st.st_ino == created->inode) {
        ::unlinkat(dirfd.get(), created->name.c_str(), 0);
    }
}

}  // namespace Transport
