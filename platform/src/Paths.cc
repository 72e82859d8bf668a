#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "Internal.h"
#include "Platform/FileOps.h"
#include "Platform/Testing.h"

namespace Platform {

namespace {

std::atomic<bool> componentWalkOnly{false};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int openat2NoLinks(const std::string& path, Fd& out) {
    // Zeroed in full, since openat2 answers EINVAL when `mode` is set without a creating flag.
    open_how how{};
    how.flags = kDirFlags;
    // Covers every component of the path, where O_NOFOLLOW would refuse a link only in the last.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd =
        detail::retry([&] { return syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); });
    if (fd < 0) return errno;
    out.reset(static_cast<int>(fd));
    return 0;
}

// For kernels without openat2: one component at a time, each opened O_NOFOLLOW relative to
// the directory before it. The paths here are clean (no "." or ".." pieces, no empty ones).
int walkNoLinks(const std::string& path, Fd& out) {
    Fd dir(detail::retry([] { return ::open("/", kDirFlags); }));
    if (!dir) return errno;
    // For "/srv/data" the pieces are "srv" (1 to 4) and "data" (5 to 9), then start is 10 and the
    // loop ends; for "/" it never runs and the root itself is returned.
    std::size_t start = 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        Fd next(detail::retry([&] { return ::openat(dir.get(), piece.c_str(), kDirFlags | O_NOFOLLOW); }));
        if (!next) {
            const int err = errno;
            // With O_DIRECTORY a final link shows as ENOTDIR; say what it really is.
            struct stat st;
            if (err == ENOTDIR && ::fstatat(dir.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return ELOOP;
            return err;
        }
        dir = std::move(next);
    }
    out = std::move(dir);
    return 0;
}

}  // namespace

namespace detail {
std::atomic<const testing::Hook*> currentHook{nullptr};
}  // namespace detail

namespace testing {
void useComponentWalk(bool on) { componentWalkOnly = on; }

void setHook(Hook hook) {
    static std::unique_ptr<Hook> held;
    std::unique_ptr<Hook> next = hook ? std::make_unique<Hook>(std::move(hook)) : nullptr;
    // Stored before `held` destroys the old hook, so currentHook is not left pointing at a
    // destroyed one; an empty hook is stored as null.
    detail::currentHook.store(next.get(), std::memory_order_release);
    held = std::move(next);
}
}  // namespace testing

namespace detail {

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int openDirectory(const std::string& path, Fd& out) {
    // With a NUL inside, c_str() would end early and name a different directory.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return EINVAL;
    if (!componentWalkOnly) {
        const int err = openat2NoLinks(path, out);
        // Only a missing system call leads to the walk; ELOOP and other errors are final.
        if (err != ENOSYS) return err;
    }
    return walkNoLinks(path, out);
}

bool sameInode(const struct stat& a, const struct stat& b) {
    // Inode numbers repeat across filesystems, so the device must match too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace detail

}  // namespace Platform
