#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "Internal.h"
#include "Platform/FileOps.h"

namespace Platform {

using detail::fail;

namespace detail {

void pinForOperation(PinnedParents& pinned, const std::vector<std::string>& paths, const Recheck& recheck,
                     const std::string& context) {
    for (const std::string& path : paths) {
        if (const int err = pinned.pin(path); err != 0) {
            if (err == ELOOP) fail(err, context, "a symbolic link in the path of " + path);
            fail(err, context);
        }
    }
    if (std::optional<std::string> refusal = recheck(pinned))
        throw OperationError(EPERM, std::move(*refusal));
}

}  // namespace detail

void move(const std::string& source, const std::string& destination, const Recheck& recheck,
          const MoveOptions& options) {
    const std::string context = "mv " + source + " → " + destination;
    detail::raiseDescriptorLimit();
    PinnedParents pinned;
    detail::pinForOperation(pinned, {source, destination}, recheck, context);
    const int srcDir = pinned.dirFd(source);
    const int dstDir = pinned.dirFd(destination);
    const std::string srcName = detail::nameOf(source);
    const std::string dstName = detail::nameOf(destination);

    struct stat before;
    if (::fstatat(srcDir, srcName.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, context);
    if (S_ISLNK(before.st_mode)) fail(ELOOP, context, "the source is a symbolic link");

    if (::renameat2(srcDir, srcName.c_str(), dstDir, dstName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EXDEV) fail(errno, context);
        detail::stagedMove(srcDir, srcName, before, dstDir, dstName, context,
                           {options.copyThreads, options.syncBeforeRemovingSource, options.progress});
        return;
    }

    // The source's owner may have swapped the entry between the check above and the rename;
    // what arrived must be the very item that was checked, and never a link.
    struct stat after;
    const bool same = ::fstatat(dstDir, dstName.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                      detail::sameInode(before, after) && !S_ISLNK(after.st_mode);
    if (same) return;
    if (::renameat2(dstDir, dstName.c_str(), srcDir, srcName.c_str(), RENAME_NOREPLACE) != 0) {
        // The way back is taken; a link must not stay, whatever else the user arranged.
        struct stat now;
        if (::fstatat(dstDir, dstName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode))
            ::unlinkat(dstDir, dstName.c_str(), 0);
    }
    fail(EAGAIN, context, "the source was replaced while it was being moved");
}

}  // namespace Platform
