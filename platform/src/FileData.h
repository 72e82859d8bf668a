// The data of the files a move across file systems copies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Fd.h"
#include "Platform/Progress.h"

namespace Platform::detail {

class SpaceGuard;

// The data of files, dense or with holes: copied span by span with the fastest call the file
// systems take (copy_file_range, else sendfile, else read and write, found out once for the
// whole copy), each span's space taken from the guard first, the bytes counted for the progress.
// Thread-safe; failures throw OperationError.
class FileData {
public:
    FileData(const std::string& context, SpaceGuard& space, Progress* progress)
        : context_(context), space_(space), progress_(progress) {}

    // Where data goes: the copy itself when one thread writes it, or else, for sendfile (which
    // writes at the descriptor's position), an open file description of the caller's own.
    struct Target {
        int dst;
        bool exclusive;
        Fd own{};
        off_t position = 0;
    };

    // Copies the data of [start, end) of a file: a dense file in one span, one with holes data
    // span by data span (SEEK_DATA, SEEK_HOLE), so the holes stay holes.
    void copy(int src, Target& target, bool holes, off_t start, off_t end, const std::string& rel);

    std::uint64_t bytesCopied() const { return bytesCopied_.load(std::memory_order_relaxed); }

    // `bytes` of data written; `holes` bytes of holes passed over count only for progress.
    void countBytes(std::size_t bytes, std::size_t holes = 0);

private:
    enum class CopyMethod { copyFileRange, sendFile, readWrite };

    // The descriptor that sendfile writes through, positioned at `at`.
    int positionedAt(Target& target, off_t at, const std::string& rel);
    // Copies the bytes [start, end) of `src` to the same place in the copy, in calls of at most
    // kCopyChunkBytes (fewer near the destination's margin), each taken from the space guard
    // first. Returns the bytes copied: fewer when the file shrank.
    std::size_t copySpan(int src, Target& target, off_t start, off_t end, const std::string& rel);
    static ssize_t readWrite(int src, int dst, off_t at, std::size_t chunk);

    const std::string& context_;
    SpaceGuard& space_;
    Progress* const progress_;
    std::atomic<CopyMethod> method_{CopyMethod::copyFileRange};
    std::atomic<std::uint64_t> bytesCopied_{0};
};

}  // namespace Platform::detail
