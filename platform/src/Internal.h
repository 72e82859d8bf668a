// Pieces shared by the file operations; not part of the platform's interface.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Fd.h"
#include "Platform/FileOps.h"
#include "Platform/Testing.h"

namespace Platform::detail {

// Repeats a system call interrupted by a signal.
template <typename Call>
auto retry(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Throws OperationError: "<context>: <strerror(err)>", or "<context>: <note>: <strerror>".
[[noreturn]] void fail(int err, const std::string& context);
[[noreturn]] void fail(int err, const std::string& context, std::string_view note);
// Throws OperationError "<context>: <what> <rel>: <strerror>", naming the entry of the bundle
// at fault (the bundle itself when `rel` is empty).
[[noreturn]] void failOnEntry(int err, const std::string& context, std::string_view what,
                              const std::string& rel);

// The path through which the descriptor `fd` is opened again (/proc/self/fd/N).
inline std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// How the files of a source are opened for reading.
constexpr int kSrcFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME | O_CLOEXEC;
// Work units (entries, plus one per 64 KiB of data) before a copy or its sync starts helper
// threads (measured: 32 rather than 256 moved 1,011 entries / 10 MB in 20 ms instead of 29 ms).
constexpr std::size_t kUnitsBeforeThreads = 32;

// Pins the parents of every operand (a link anywhere in them fails with ELOOP, naming the
// path), then asks `recheck` on those descriptors; a refusal fails with its message.
void pinForOperation(PinnedParents& pinned, const std::vector<std::string>& paths, const Recheck& recheck,
                     const std::string& context);

// Parent of a clean absolute path: the text before the last "/", or "/".
std::string parentOf(const std::string& path);
// The last component of a path.
std::string nameOf(const std::string& path);

// Opens the directory at the absolute `path` for reading, failing with ELOOP on any symbolic
// link (magic links included). Returns 0 or an errno.
int openDirectory(const std::string& path, Fd& out);

struct Attr;
class SourceRecord;
// What a removal limited to a record left in place: how many entries, and the path of the
// first (below the directory removed from).
struct Kept {
    std::size_t count = 0;
    std::string first;
};
// Removes everything below the open directory `dirFd` (whose attributes are `attr`) without
// following links and without leaving its mount; keeps going past failures, at any depth and
// with a bounded number of descriptors. Returns 0 or the first errno. With `threads` above 1 a
// first pass removes the non-directories by several threads, directory by directory. With
// `only`, only the entries that it says may go (SourceRecord::mayRemove, at their place); the
// others are counted in `kept`, a directory among them with all it holds, and a directory that
// still holds some stays without an error. Each entry removed is counted in `removed`.
int removeContents(int dirFd, const Attr& attr, unsigned threads = 1, SourceRecord* only = nullptr,
                   Kept* kept = nullptr, std::atomic<std::uint64_t>* removed = nullptr);

bool sameInode(const struct stat& a, const struct stat& b);

// Copies the item `name` of `srcDir` (already lstat-ed as `srcStat`) to a staging name in
// `dstDir`, publishes it as `dstName` and removes the source. Used when rename gives EXDEV.
// `durable` false: nothing is made durable (testing::moveNotDurable).
void stagedMove(int srcDir, const std::string& srcName, const struct stat& srcStat, int dstDir,
                const std::string& dstName, const std::string& context, const MoveOptions& options,
                bool durable);

// The test hook, if one is set (a single load when none is).
extern std::atomic<const testing::Hook*> currentHook;
inline void reached(testing::Moment moment, std::string_view name = {}) {
    if (const testing::Hook* hook = currentHook.load(std::memory_order_acquire)) (*hook)(moment, name);
}

}  // namespace Platform::detail
