#include "SpaceGuard.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "Internal.h"
#include "Platform/Room.h"

namespace Platform::detail {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Kept free for everyone else: 2 % of the file system, at least 16 MiB and at most 1 GiB, but
// never more than a tenth of a small file system.
// The free space is read again at least every 4 MiB written (a statvfs is a few hundred
// nanoseconds; 256 of them per GB), and the step shrinks as the margin nears.
constexpr std::uint64_t kMaxStep = 4 * kMiB;
constexpr std::uint64_t kLeastStep = 64 * 1024;

std::uint64_t marginFor(std::uint64_t size) { return roomMargin(size); }

// Whether the file systems of the directories `dst` and `src` share extents: a clone of an
// empty unnamed file of the source's into one of the destination's, both gone at close. The
// very call the copy makes, so no table of file systems, mount options or kernels can be wrong.
bool sharesExtents(int dst, int src) {
    if (src < 0) return false;
    const Fd into(retry([&] { return ::openat(dst, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    const Fd from(retry([&] { return ::openat(src, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
    return into && from && ::ioctl(into.get(), FICLONE, from.get()) == 0;
}

}  // namespace

SpaceGuard::SpaceGuard(int dstFd, unsigned threads, const std::string& context, int srcFd)
    : fd_(dstFd), threads_(std::max(1u, threads)), context_(context), shares_(sharesExtents(dstFd, srcFd)) {
    struct statvfs vfs;
    if (::fstatvfs(fd_, &vfs) != 0) fail(errno, context_, "reading the destination's free space");
    unsized_ = vfs.f_blocks == 0;
    margin_ = marginFor(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    free_.store(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, std::memory_order_relaxed);
    since_.store(kMaxStep, std::memory_order_relaxed);  // the first take reads it again
    step_.store(kMaxStep, std::memory_order_relaxed);
}

std::uint64_t SpaceGuard::freeBytes() const {
    struct statvfs vfs;
    if (::fstatvfs(fd_, &vfs) != 0) fail(errno, context_, "reading the destination's free space");
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool SpaceGuard::mightNotFit(int srcDir) const {
    if (unsized_ || shares_) return false;
    struct statvfs vfs;
    if (::fstatvfs(srcDir, &vfs) != 0) return true;
    const std::uint64_t used = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    const std::uint64_t free = free_.load(std::memory_order_relaxed);
    return free < margin_ || free - margin_ < used;
}

void SpaceGuard::checkRoom(std::uint64_t bytes, const std::string& what) {
    if (unsized_) return;
    const std::uint64_t free = free_.load(std::memory_order_relaxed);
    if (free >= margin_ && free - margin_ >= bytes) return;
    if (bytes == 0)
        fail(ENOSPC, context_,
             "the destination has " + byteSize(free) + " free for ordinary users, less than the " +
                 byteSize(margin_) + " that stay free");
    fail(ENOSPC, context_, noRoom(what, bytes, free, margin_));
}

void SpaceGuard::checkFile(std::uint64_t allocated, const std::string& rel) {
    if (unsized_) return;
    const std::uint64_t free = free_.load(std::memory_order_relaxed);
    const std::uint64_t since = since_.load(std::memory_order_relaxed);
    if (free >= margin_ + since && free - margin_ - since >= allocated) return;
    recheck(allocated, rel);
}

std::size_t SpaceGuard::chunk(std::size_t wanted) const {
    if (unsized_) return wanted;
    // Every thread may have one call under way: together they stay within half the room left.
    const std::uint64_t free = free_.load(std::memory_order_relaxed);
    const std::uint64_t room = free > margin_ ? free - margin_ : 0;
    const std::uint64_t share = std::max(kLeastStep, room / (2 * threads_));
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, share));
}

void SpaceGuard::take(std::size_t bytes) {
    if (unsized_) return;
    taken_.fetch_add(bytes, std::memory_order_relaxed);
    const std::uint64_t since = since_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (since < step_.load(std::memory_order_relaxed) && totalJudged_.load(std::memory_order_relaxed)) return;
    recheck(bytes, {});
}

void SpaceGuard::expectTotal(std::uint64_t allocated) {
    if (shares_) return;
    total_.store(allocated, std::memory_order_relaxed);
    totalJudged_.store(false, std::memory_order_release);
}

void SpaceGuard::recheck(std::uint64_t needed, const std::string& rel) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t free = freeBytes();
    free_.store(free, std::memory_order_relaxed);
    since_.store(0, std::memory_order_relaxed);
    const std::uint64_t room = free > margin_ ? free - margin_ : 0;
    step_.store(std::clamp(room / (2 * threads_), kLeastStep, kMaxStep), std::memory_order_relaxed);
    if (!totalJudged_.exchange(true, std::memory_order_acquire)) {
        const std::uint64_t total = total_.load(std::memory_order_relaxed);
        const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
        const std::uint64_t left = total > taken ? total - taken : 0;
        if (left > room)
            fail(ENOSPC, context_,
                 "the bundle takes " + byteSize(total) + ", " + byteSize(left) +
                     " of it still to copy, and the destination has " + byteSize(free) +
                     " free for ordinary users, of which " + byteSize(margin_) + " stay free");
    }
    if (needed <= room) return;
    if (!rel.empty()) fail(ENOSPC, context_, noRoom(rel, needed, free, margin_));
    fail(ENOSPC, context_,
         "during the copy the destination's free space for ordinary users fell to " + byteSize(free) +
             ", of which " + byteSize(margin_) + " stay free");
}

}  // namespace Platform::detail
