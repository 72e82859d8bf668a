// The room on the destination that a move across file systems checks before and while it copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "Platform/Room.h"

namespace Platform::detail {

// The free space of the destination for ordinary users (statvfs f_bavail, never the blocks
// reserved for root), kept from falling below a margin by the copy. Every write of file data
// takes its bytes first; the free space is looked at again every few MiB taken, more often as
// it nears the margin, and the copy fails with ENOSPC once it would fall below. Shared by the
// copying threads. A file system that reports no size (tmpfs with size=0, some FUSE ones) has
// no free space to guard: then nothing is checked. Where the destination can share the
// source's extents (one file system under two mounts or subvolumes, with reflinks: btrfs, XFS),
// the files it clones take no room, and only what is copied is judged.
class SpaceGuard {
public:
    // `dstFd`: any descriptor on the destination's file system; `threads`: how many write at
    // once; `srcFd`: a directory on the source's file system, to find whether the two share
    // extents (-1: they do not). Reads the free space now.
    SpaceGuard(int dstFd, unsigned threads, const std::string& context, int srcFd = -1);

    // Whether a clone (FICLONE) from the source's file system into the destination's works.
    bool shares() const { return shares_; }
    // Whether a bundle from the directory `srcDir` might not fit: its file system holds more
    // than the room above the margin. Then the bundle is counted before anything is copied.
    bool mightNotFit(int srcDir) const;

    // Fails unless `bytes` (the allocated size of what is copied) fit above the margin.
    void checkRoom(std::uint64_t bytes, const std::string& what);
    // Before a file of `allocated` bytes is copied: fails unless it fits.
    void checkFile(std::uint64_t allocated, const std::string& rel);
    // The most bytes one call should write now (fewer near the margin).
    std::size_t chunk(std::size_t wanted) const;
    // Before writing `bytes` of data; fails when the free space fell below the margin.
    void take(std::size_t bytes);
    // The allocated size of the whole source, counted beside the copy: the next take judges
    // whether what is left of it fits (not for a copy that shares extents: its clones take none).
    void expectTotal(std::uint64_t allocated);

    std::uint64_t margin() const { return margin_; }

private:
    // Reads the free space again; fails if `needed` more bytes do not fit above the margin.
    void recheck(std::uint64_t needed, const std::string& rel);
    std::uint64_t freeBytes() const;

    const int fd_;
    const unsigned threads_;
    const std::string& context_;
    bool unsized_ = false;
    bool shares_ = false;
    std::uint64_t margin_ = 0;
    std::mutex mutex_;
    std::atomic<std::uint64_t> taken_{0};  // bytes taken in all
    std::atomic<std::uint64_t> since_{0};  // bytes taken since the free space was last read
    std::atomic<std::uint64_t> step_{0};   // bytes between readings
    std::atomic<std::uint64_t> free_{0};   // at the last reading
    std::atomic<std::uint64_t> total_{0};  // the source's allocated size, once counted
    std::atomic<bool> totalJudged_{true};
};

using Platform::byteSize;

}  // namespace Platform::detail
