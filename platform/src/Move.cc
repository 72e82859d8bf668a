#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>

#include "Internal.h"
#include "MoveNotes.h"
#include "Platform/FileOps.h"
#include "Platform/Process.h"
#include "Platform/Testing.h"

namespace Platform {

using detail::fail;

namespace {

// Whether someone other than root may add, remove or rename entries in the directory: one
// owned by another user, or with write permission for its group or others (an ACL's mask
// shows in the group bits).
bool othersMayChange(int dirFd) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0) return true;
    return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether the checked source, a directory, is still in the source directory: then it was
// never renamed, and what arrived was swapped in there before the rename.
bool stillInSource(int checkedFd, int srcDir) {
    Fd parent(detail::retry([&] { return ::openat(checkedFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat in;
    struct stat src;
    return parent && ::fstat(parent.get(), &in) == 0 && ::fstat(srcDir, &src) == 0 &&
           detail::sameInode(in, src);
}

// After the rename, the item at the destination is not the one that was checked. Either the
// source's owner swapped the source just before the rename (then what arrived came from the
// source directory), or the destination's owner swapped what arrived in their own directory
// (then what is there now is theirs and the checked item is in their directory under another
// name: the move itself was allowed). Only in the first case is something taken back, and
// only when it cannot be the second, or when the checked item never left the source
// directory (then whoever arranged the swap could change that directory anyway): nothing the
// destination's owner put there reaches a source directory they could not change, and
// nothing swapped into the source (another's bundle, say) stays in the destination. A link
// is never carried anywhere: one that the move brought is removed.
void undoSwappedArrival(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                        int checkedFd) {
    // Otherwise theirs to arrange; the source directory gets nothing.
    if (othersMayChange(dstDir) && !stillInSource(checkedFd, srcDir)) return;
    Fd arrived(
        detail::retry([&] { return ::openat(dstDir, dstName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st;
    if (!arrived || ::fstat(arrived.get(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
        (void)::unlinkat(dstDir, dstName.c_str(), 0);
        return;
    }
    // What arrived, or what its owner put in its place: see above.
    (void)::renameat2(dstDir, dstName.c_str(), srcDir, srcName.c_str(), RENAME_NOREPLACE);
}

void moveWith(const std::string& source, const std::string& destination, const Recheck& recheck,
              const MoveOptions& options, bool durable) {
    const std::string context = "mv " + source + " → " + destination;
    (void)Process::raiseDescriptorLimit();
    // What this user's stopped moves left, wherever: gone at the latest with their next move.
    if (options.user) detail::sweepNotedFolders(*options.user);
    PinnedParents pinned;
    detail::pinForOperation(pinned, {source, destination}, recheck, context);
    const int srcDir = pinned.dirFd(source);
    const int dstDir = pinned.dirFd(destination);
    const std::string srcName = detail::nameOf(source);
    const std::string dstName = detail::nameOf(destination);

    // The source as the re-check saw it: whatever is moved must be this very item.
    struct stat before;
    if (const int err = pinned.itemStat(source, before); err != 0) fail(err, context);
    if (S_ISLNK(before.st_mode)) fail(ELOOP, context, "the source is a symbolic link");

    detail::reached(testing::Moment::beforeRename, srcName);
    if (::renameat2(srcDir, srcName.c_str(), dstDir, dstName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EXDEV) fail(errno, context);
        std::optional<detail::MoveNote> note;
        if (options.user)
            note.emplace(*options.user, detail::parentOf(destination), detail::parentOf(source));
        detail::stagedMove(srcDir, srcName, before, dstDir, dstName, context, options, durable);
        return;
    }

    // The source's owner may have swapped the entry between the check above and the rename;
    // what arrived must be the very item that was checked, and never a link.
    detail::reached(testing::Moment::afterRename, dstName);
    struct stat after;
    const bool same = ::fstatat(dstDir, dstName.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                      detail::sameInode(before, after) && !S_ISLNK(after.st_mode);
    if (same) {
        // The answer says the bundle moved: both names are durable before it.
        for (const int dir : {dstDir, srcDir}) {
            if (detail::retry([&] { return ::fsync(dir); }) != 0)
                fail(errno, context, "the move could not be made durable");
            if (srcDir == dstDir) break;
        }
        if (options.progress != nullptr) {
            options.progress->entriesTotal.store(1, std::memory_order_relaxed);
            options.progress->entriesDone.store(1, std::memory_order_relaxed);
        }
        return;
    }
    undoSwappedArrival(srcDir, srcName, dstDir, dstName, pinned.itemFd(source));
    fail(EAGAIN, context, "the item was replaced while it was being moved");
}

}  // namespace

void move(const std::string& source, const std::string& destination, const Recheck& recheck,
          const MoveOptions& options) {
    moveWith(source, destination, recheck, options, true);
}

void testing::moveNotDurable(const std::string& source, const std::string& destination,
                             const Recheck& recheck, const MoveOptions& options) {
    moveWith(source, destination, recheck, options, false);
}

}  // namespace Platform
