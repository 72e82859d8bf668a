#include "FileData.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "Internal.h"
#include "SpaceGuard.h"

namespace Platform::detail {

namespace {

// The most bytes one call copies: large enough to keep system calls few, small enough that
// a failing destination is noticed soon.
constexpr std::size_t kCopyChunkBytes = 8 * 1024 * 1024;
constexpr std::size_t kReadWriteBufferBytes = 256 * 1024;

bool unsupported(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

int FileData::positionedAt(Target& target, off_t at, const std::string& rel) {
    int fd = target.dst;
    if (!target.exclusive) {
        if (!target.own) {
            target.own.reset(
                retry([&] { return ::open(procPath(target.dst).c_str(), O_WRONLY | O_CLOEXEC); }));
            if (!target.own) failOnEntry(errno, context_, "opening the copy of", rel);
            target.position = 0;
        }
        fd = target.own.get();
    }
    if (target.position != at) {
        if (::lseek(fd, at, SEEK_SET) != at) failOnEntry(errno, context_, "copying the data of", rel);
        target.position = at;
    }
    return fd;
}

std::size_t FileData::copySpan(int src, Target& target, off_t start, off_t end, const std::string& rel) {
    off_t at = start;
    while (at < end) {
        const std::size_t want = space_.chunk(std::min(static_cast<std::size_t>(end - at), kCopyChunkBytes));
        space_.take(want);
        ssize_t n = -1;
        const CopyMethod method = method_.load(std::memory_order_relaxed);
        if (method == CopyMethod::copyFileRange) {
            off_t in = at;
            off_t out = at;
            n = retry([&] { return ::copy_file_range(src, &in, target.dst, &out, want, 0); });
            if (n < 0 && unsupported(errno) && at == start) {
                method_.store(CopyMethod::sendFile, std::memory_order_relaxed);
                continue;
            }
        } else if (method == CopyMethod::sendFile) {
            const int fd = positionedAt(target, at, rel);
            off_t in = at;
            n = retry([&] { return ::sendfile(fd, src, &in, want); });
            if (n < 0 && unsupported(errno) && at == start) {
                method_.store(CopyMethod::readWrite, std::memory_order_relaxed);
                continue;
            }
            if (n > 0) target.position += n;
        } else {
            n = readWrite(src, target.dst, at, want);
        }
        if (n < 0) failOnEntry(errno, context_, "copying the data of", rel);
        if (n == 0) break;  // the file shrank
        at += n;
    }
    return static_cast<std::size_t>(at - start);
}

void FileData::copy(int src, Target& target, bool holes, off_t start, off_t end, const std::string& rel) {
    if (!holes) {
        countBytes(copySpan(src, target, start, end, rel));
        return;
    }
    std::size_t copied = 0;
    off_t at = start;
    while (at < end) {
        off_t data = ::lseek(src, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but holes up to the end of the file
            failOnEntry(errno, context_, "reading the holes of", rel);
        }
        if (data >= end) break;
        off_t hole = ::lseek(src, data, SEEK_HOLE);
        if (hole < 0) failOnEntry(errno, context_, "reading the holes of", rel);
        hole = std::min(hole, end);
        const std::size_t n = copySpan(src, target, data, hole, rel);
        copied += n;
        if (n < static_cast<std::size_t>(hole - data)) break;  // the file shrank
        at = hole;
    }
    countBytes(copied, static_cast<std::size_t>(end - start) -
                           std::min(copied, static_cast<std::size_t>(end - start)));
}

void FileData::countBytes(std::size_t bytes, std::size_t holes) {
    bytesCopied_.fetch_add(bytes, std::memory_order_relaxed);
    if (progress_ != nullptr) progress_->bytesDone.fetch_add(bytes + holes, std::memory_order_relaxed);
}

ssize_t FileData::readWrite(int src, int dst, off_t at, std::size_t chunk) {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadWriteBufferBytes]);
    const ssize_t n =
        retry([&] { return ::pread(src, buffer.get(), std::min(chunk, kReadWriteBufferBytes), at); });
    if (n <= 0) return n;
    for (ssize_t written = 0; written < n;) {
        const ssize_t w = retry([&] {
            return ::pwrite(dst, buffer.get() + written, static_cast<std::size_t>(n - written), at + written);
        });
        if (w < 0) return -1;
        written += w;
    }
    return n;
}

}  // namespace Platform::detail
