// Verification of a running process: its executable is opened through /proc/<pid>/exe and the
// pidfd then proves the pid still names the same process, so a recycled pid cannot stand in for
// an exited one. Results are cached by the executable file's identity where that is sound.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "CodeSign/CodeSign.h"
#include "Io.h"
#include "Platform/Fd.h"
#include "Platform/Statx.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace CodeSign {
namespace {

using Platform::kStatxMountIdUnique;
constexpr long kFuseSuperMagic = 0x65735546;

// The file's identity: its mount (by the mount id that is never reused, so a file system
// unmounted, changed elsewhere and mounted again misses), inode, size and times.
struct FileKey {
    std::uint64_t mount;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;

    bool operator==(const FileKey& o) const {
        return mount == o.mount && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.dev));
        for (const std::uint64_t v :
             {k.mount, static_cast<std::uint64_t>(k.ino), static_cast<std::uint64_t>(k.size),
              static_cast<std::uint64_t>(k.mtime.tv_sec), static_cast<std::uint64_t>(k.mtime.tv_nsec),
              static_cast<std::uint64_t>(k.ctime.tv_sec), static_cast<std::uint64_t>(k.ctime.tv_nsec)})
            h = h * 1099511628211u ^ std::hash<std::uint64_t>{}(v);
        return h;
    }
};

// The identity of the open file, and whether a change of its bytes certainly changes it.
// The times alone do not tell: on tmpfs a write through a shared mapping changes neither
// size, mtime nor ctime, and other file systems have ways to exchange a file's blocks that
// are not certain to either. So only files that no unprivileged user can change are
// remembered: owned by root, writable by no group or other (a POSIX ACL cannot grant write
// then either, its mask being the group bits), on a file system the kernel serves itself
// (not FUSE), and identified by a mount id that is never reused.
struct Identity {
    FileKey key;
    bool cacheable = false;
};

std::optional<Identity> identityOf(int fd, std::string* error) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | kStatxMountIdUnique, &sx) != 0) {
        if (error) *error = "cannot stat executable: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(sx.stx_mode)) {
        if (error) *error = "executable is not a regular file";
        return std::nullopt;
    }
    Identity identity;
    const bool uniqueMount = (sx.stx_mask & kStatxMountIdUnique) != 0;
    identity.key =
        FileKey{uniqueMount ? sx.stx_mnt_id : 0,
                makedev(sx.stx_dev_major, sx.stx_dev_minor),
                static_cast<ino_t>(sx.stx_ino),
                static_cast<off_t>(sx.stx_size),
                {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)},
                {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)}};
    struct statfs fs {};
    identity.cacheable = uniqueMount && sx.stx_uid == 0 && (sx.stx_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                         ::fstatfs(fd, &fs) == 0 && fs.f_type != kFuseSuperMagic;
    return identity;
}

std::nullopt_t fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return std::nullopt;
}

// Longest fdinfo text read; the "Pid:" line comes within the first few lines.
constexpr std::size_t kMaxFdinfoSize = 4096;

// The pid the pidfd refers to, from /proc/self/fdinfo (-1 once the process is gone), or nullopt.
std::optional<long> pidOfPidfd(int procFd, int pidfd) {
    const std::string path = "self/fdinfo/" + std::to_string(pidfd);
    Platform::Fd info(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) return std::nullopt;
    std::string text(kMaxFdinfoSize, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(info.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    const std::size_t at = text.find("\nPid:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + 5;
    while (start < text.size() && (text[start] == '\t' || text[start] == ' ')) ++start;
    long pid = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), pid);
    if (ec != std::errc() || end == text.data() + start || end == text.data() + text.size() || *end != '\n')
        return std::nullopt;
    return pid;
}

}  // namespace

struct ProcessVerifier::Impl {
    Impl(const Verifier& v, std::size_t c) : verifier(v), capacity(c) {}

    const Verifier& verifier;
    std::size_t capacity;
    Platform::Fd proc;

    using Entry = std::pair<FileKey, SigningFacts>;
    mutable std::mutex mutex;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<FileKey, std::list<Entry>::iterator, FileKeyHash> index;

    std::optional<SigningFacts> lookup(const FileKey& key) {
        std::lock_guard lock(mutex);
        const auto it = index.find(key);
        if (it == index.end()) return std::nullopt;
        lru.splice(lru.begin(), lru, it->second);
        return it->second->second;
    }

    void insert(const FileKey& key, const SigningFacts& facts) {
        std::lock_guard lock(mutex);
        if (index.count(key)) return;
        lru.emplace_front(key, facts);
        index.emplace(key, lru.begin());
        while (lru.size() > capacity) {
            index.erase(lru.back().first);
            lru.pop_back();
        }
    }
};

ProcessVerifier::ProcessVerifier(const Verifier& verifier, std::size_t cacheCapacity)
    : impl_(std::make_unique<Impl>(verifier, cacheCapacity == 0 ? 1 : cacheCapacity)) {
    impl_->proc.reset(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!impl_->proc) throw std::system_error(errno, std::generic_category(), "open /proc");
}

ProcessVerifier::~ProcessVerifier() = default;

std::size_t ProcessVerifier::cachedEntries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lru.size();
}

std::optional<SigningFacts> ProcessVerifier::verifyProcess(pid_t pid, int pidfd, std::string* error) {
    if (pid <= 0) return fail(error, "invalid process id");
    Platform::Fd ownPidfd;
    if (pidfd < 0) {
        ownPidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!ownPidfd) return fail(error, "cannot open pidfd: " + std::string(std::strerror(errno)));
        pidfd = ownPidfd.get();
    }

    const std::string exePath = std::to_string(pid) + "/exe";
    Platform::Fd exe(::openat(impl_->proc.get(), exePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe) return fail(error, "cannot open executable of process: " + std::string(std::strerror(errno)));

    // Checked after the open: the pidfd's process was alive before and still is, so the pid
    // named it all along and the file opened is its executable.
    // A pidfd turns readable once its process has ended; polling needs no right to signal it.
    pollfd ended{pidfd, POLLIN, 0};
    if (::poll(&ended, 1, 0) != 0) return fail(error, "process has exited");
    const auto pidfdPid = pidOfPidfd(impl_->proc.get(), pidfd);
    if (!pidfdPid || *pidfdPid != pid) return fail(error, "pidfd does not refer to the process");

    return verifyExecutable(exe.get(), error);
}

std::optional<SigningFacts> ProcessVerifier::verifyExecutable(int fd, std::string* error) {
    const std::optional<Identity> identity = identityOf(fd, error);
    if (!identity) return std::nullopt;
    if (identity->cacheable) {
        if (auto facts = impl_->lookup(identity->key)) return facts;
    }

    auto facts = impl_->verifier.verifyFile(fd, error);
    // A file that changed while it was read is answered but not remembered.
    if (facts && identity->cacheable) {
        const std::optional<Identity> after = identityOf(fd, nullptr);
        if (after && after->cacheable && after->key == identity->key) impl_->insert(identity->key, *facts);
    }
    return facts;
}

}  // namespace CodeSign
