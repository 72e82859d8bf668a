// Verification of a running process's executable, opened by whoever checked whose process it
// is. Results are cached by the executable file's identity where that is sound.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "CodeSign/ProcessVerifier.h"
#include "Io.h"
#include "Platform/Statx.h"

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

}  // namespace

struct ProcessVerifier::Impl {
    Impl(const Verifier& v, std::size_t c) : verifier(v), capacity(c) {}

    const Verifier& verifier;
    std::size_t capacity;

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
    : impl_(std::make_unique<Impl>(verifier, cacheCapacity == 0 ? 1 : cacheCapacity)) {}

ProcessVerifier::~ProcessVerifier() = default;

std::size_t ProcessVerifier::cachedEntries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lru.size();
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
