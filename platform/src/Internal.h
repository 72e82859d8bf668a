// Pieces shared by the file operations; not part of the platform's interface.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Fd.h"
#include "Platform/FileOps.h"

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

// Entries of a directory read with getdents64, without "." and "..".
struct DirEntry {
    std::string name;
    unsigned char type;  // DT_*, DT_UNKNOWN when the file system does not say
};
// Returns 0 or an errno; appends to `out`.
int readDirectory(int dirFd, std::vector<DirEntry>& out);

// Removes everything below the open directory `dirFd` without following links and without
// leaving the file system `dev`; keeps going past failures. Returns 0 or the first errno.
int removeContents(int dirFd, dev_t dev);

// Once per process: lets the soft limit on open descriptors rise to the hard one, since a
// walk of a large tree holds one descriptor per queued directory.
void raiseDescriptorLimit();

bool sameInode(const struct stat& a, const struct stat& b);

// Copies the item `name` of `srcDir` (already lstat-ed as `srcStat`) to a staging name in
// `dstDir`, publishes it as `dstName` and removes the source. Used when rename gives EXDEV.
struct MoveOptionsView {
    unsigned copyThreads;
    bool sync;
    Progress* progress;
};
void stagedMove(int srcDir, const std::string& srcName, const struct stat& srcStat, int dstDir,
                const std::string& dstName, const std::string& context, MoveOptionsView options);

}  // namespace Platform::detail
