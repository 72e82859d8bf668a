// The move across file systems, step by step: check the source, stage, copy, make durable,
// confirm the source unchanged, publish, verify, remove the source. Until the copy is
// published a failure removes the staging item and keeps the source; after it, the source is
// removed only once the published name is seen to hold the copy and the copy is durable, and
// only what is still as it was copied.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "Copier.h"
#include "CopyChecks.h"
#include "DepthFirst.h"
#include "Durability.h"
#include "Internal.h"
#include "Platform/Process.h"
#include "SourceRecord.h"
#include "SpaceGuard.h"
#include "Staging.h"
#include "TreeTotals.h"

namespace Platform::detail {

namespace {

using Durability = MoveOptions::Durability;

constexpr const char* kStagedName = "copy";

// One move across file systems: what its steps share.
struct StagedMove {
    StagedMove(int srcDirFd, const std::string& sourceName, const struct stat& sourceStat, int dstDirFd,
               const std::string& destinationName, const std::string& what, const MoveOptions& moveOptions,
               bool makeDurable)
        : srcDir(srcDirFd),
          srcName(sourceName),
          srcStat(sourceStat),
          dstDir(dstDirFd),
          dstName(destinationName),
          context(what),
          options(moveOptions),
          durable(makeDurable) {}

    const int srcDir;
    const std::string& srcName;
    const struct stat& srcStat;  // the source as the policy's re-check saw it
    const int dstDir;
    const std::string& dstName;
    const std::string& context;
    const MoveOptions& options;
    const bool durable;  // false only when a benchmark measures what durability costs
    const bool directory = S_ISDIR(srcStat.st_mode);
    const unsigned threads = options.copyThreads == 0 ? defaultThreads() : options.copyThreads;

    Fd src;  // the source item, opened
    Attr srcAttr;
    // The copy is made in a hidden folder of its own, root's and 0700 until it is published
    // from there, so that what a stop leaves is root's and closed even once the copy has the
    // source's owner and mode: the next sweep takes it whole.
    std::string name;  // the folder's
    Fd folder;         // holds the lock that tells every sweep the folder is in use
    Attr folderAttr;
    Fd staging;  // the copy, kStagedName in the folder
    Attr staged;
    Durability durability = options.durability;
    SourceRecord record;  // what the copy read of the source
    Attr confirmed;       // the source item when it was confirmed unchanged
};

// The source is opened and must be the item that was checked; a single file with other names
// would be handed over by the chown after the move unless it is the user's already.
void checkSource(StagedMove& move) {
    if (!move.directory && !S_ISREG(move.srcStat.st_mode))
        fail(EOPNOTSUPP, move.context, "cannot move the device node, FIFO or socket " + move.srcName);
    (void)Process::raiseDescriptorLimit();
    reached(testing::Moment::beforeCopy, move.srcName);
    move.src.reset(retry([&] {
        return ::openat(move.srcDir, move.srcName.c_str(), move.directory ? kWalkDirFlags : kSrcFileFlags);
    }));
    if (!move.src || attrOf(move.src.get(), move.srcAttr) != 0) fail(errno, move.context);
    const struct stat& st = move.srcAttr.st;
    if (!sameInode(st, move.srcStat) || (st.st_mode & S_IFMT) != (move.srcStat.st_mode & S_IFMT))
        fail(EAGAIN, move.context, "the source changed while it was being moved");
    if (!move.directory && st.st_nlink > 1 && !(move.options.user && st.st_uid == *move.options.user))
        fail(EPERM, move.context, move.srcName + " has hard links elsewhere and belongs to another user");
}

// The totals are counted beside the copy, not before it: progress reports read them, the first
// one 200 ms in, and the space guard, which stops a copy that cannot fit as soon as the total
// is known (each file is checked before its data anyway, and every few MiB written); a pass of
// its own ahead of the copy would add its whole time to the move (measured: about 14 % for
// 100,000 files). The thread returned stops once it is reset.
std::jthread countTotals(const StagedMove& move, SpaceGuard& space) {
    Progress* progress = move.options.progress;
    if (!move.directory) {
        if (progress == nullptr) return {};
        progress->entriesTotal.store(1, std::memory_order_relaxed);
        progress->bytesTotal.store(static_cast<std::uint64_t>(move.srcAttr.st.st_size),
                                   std::memory_order_relaxed);
        return {};
    }
    // The source's attributes as they are now: the staging step reads them again meanwhile.
    const auto count = [progress, &space, dir = move.src.get(), attr = move.srcAttr](std::stop_token stop) {
        // Only what the copy leaves of the machine: the copy is what the user waits for.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        try {
            countInto(progress, space, dir, attr, std::move(stop));
        } catch (const std::bad_alloc&) {
            // No memory to spare for the count: totals stay unknown; the move does not depend
            // on them.
        }
    };
    try {
        return std::jthread(count);
    } catch (const std::system_error&) {
        return {};  // no thread to spare: no totals, rather than a slower move
    }
}

// Removes the staging item and its folder; returns 0 or the first errno. The item goes first,
// on its own: as deep as a copy may be, it is a level less deep than the folder.
int unstage(StagedMove& move) {
    const int err =
        move.staging ? removeStaging(move.folder.get(), kStagedName, move.staging.get(), move.staged) : 0;
    const int folderErr = removeStaging(move.dstDir, move.name, move.folder.get(), move.folderAttr);
    return err != 0 ? err : folderErr;
}

// The staging item in its hidden folder next to the destination, both root's and 0700 (the
// item 0600 for a file) until the item is published. What earlier moves left there and in the
// source's folder (a crash, a failed removal) went when the operation pinned them.
void stage(StagedMove& move) {
    move.folder = createStaging(move.dstDir, move.dstName, true, move.name, move.context);
    if (const int err = attrOf(move.folder.get(), move.folderAttr); err != 0) {
        (void)::unlinkat(move.dstDir, move.name.c_str(), AT_REMOVEDIR);
        fail(err, move.context);
    }
    const int folder = move.folder.get();
    if (move.directory) {
        if (::mkdirat(folder, kStagedName, 0700) == 0)
            move.staging.reset(retry([&] { return ::openat(folder, kStagedName, kWalkDirFlags); }));
    } else {
        move.staging.reset(retry([&] {
            return ::openat(folder, kStagedName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
    }
    int err = move.staging ? attrOf(move.staging.get(), move.staged) : errno;
    move.record.start();
    // The source as it is from the start on: a change after this has a later change time.
    if (err == 0) err = attrOf(move.src.get(), move.srcAttr);
    if (err != 0) {
        (void)unstage(move);
        fail(err, move.context);
    }
    reached(testing::Moment::afterStaging, move.name + "/" + kStagedName);
}

Fd duplicate(const Fd& fd, const std::string& context) {
    Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) fail(errno, context);
    return copy;
}

// Everything below the source into the staging item, recording what was read; the staging
// directory's own owner, mode and times come last, in makeDurable, so that nobody else can
// reach into it meanwhile.
void copy(StagedMove& move, Copier& copier) {
    if (move.directory) {
        copier.copyChildren(duplicate(move.src, move.context), duplicate(move.staging, move.context));
    } else {
        SourceRecord::Batch seen;
        move.record.record(seen, SourceRecord::kSourcePlace, move.srcAttr.st);
        (void)move.record.add(seen);  // one entry
        copier.copySingleFile(duplicate(move.src, move.context), duplicate(move.staging, move.context),
                              move.srcAttr.st);
    }
}

// The whole copy is durable before it is published: with the ownEntries way an fsync() of each
// entry, while only root can reach into it; with the fileSystem way one syncfs() of the
// destination. Publishing first and syncing after would let a power cut during that sync (or a
// commit of the file system's own before it) keep the published name with only part of what
// it names. One file: its fsync() is never slower than a syncfs() (measured: see BENCHMARKS.md).
void makeDurable(StagedMove& move, Copier& copier) {
    if (!move.durable) {
        if (move.directory) copier.finishRoot(move.src.get(), move.staging.get(), move.srcAttr.st);
        return;
    }
    if (move.durability == Durability::automatic)
        move.durability = move.directory ? durabilityFor(copier.entriesCopied(), copier.bytesCopied())
                                         : Durability::ownEntries;
    if (move.directory) {
        if (move.durability == Durability::ownEntries)
            syncChildren(duplicate(move.staging, move.context), move.staged, move.threads, move.context);
        // After the sync, whose reading of the directory would change its access time.
        copier.finishRoot(move.src.get(), move.staging.get(), move.srcAttr.st);
    }
    const int synced = move.durability == Durability::fileSystem
                           ? ::syncfs(move.staging.get())
                           : retry([&] { return ::fsync(move.staging.get()); });
    if (synced != 0) fail(errno, move.context, "the copy could not be made durable; the source is kept");
}

// What the copy read must be what the source still is: nothing written into it meanwhile may be
// left out of the copy and then removed with the source. A change fails the move rather than
// starting it again: the user is still working in the bundle, and a second copy of a large
// one would take as long as the first and could meet the same.
void confirmUnchanged(StagedMove& move) {
    move.record.seal();
    Attr& now = move.confirmed;
    if (const int err = attrOf(move.src.get(), now); err != 0) fail(err, move.context);
    std::optional<std::string> change;
    if (!move.directory) {
        if (!move.record.holds(SourceRecord::kSourcePlace, now.st)) change = std::string();
    } else if (move.record.changed(move.src.get(), now, move.threads)) {
        // A quick look by several threads first; the path of a change by one, to name it.
        change = move.record.firstChange(move.src.get(), now).value_or(std::string());
    }
    if (change)
        fail(EAGAIN, move.context,
             "the source changed during the move" + (change->empty() ? std::string() : " (" + *change + ")") +
                 "; it is kept and nothing was moved");
}

// One rename that never replaces anything: the destination appears whole or not at all. The
// empty folder goes after it.
void publish(StagedMove& move, Copier& copier) {
    copier.countEntry();
    reached(testing::Moment::beforePublish, move.name + "/" + kStagedName);
    if (::renameat2(move.folder.get(), kStagedName, move.dstDir, move.dstName.c_str(), RENAME_NOREPLACE) != 0)
        fail(errno, move.context);
    (void)removeStaging(move.dstDir, move.name, move.folder.get(), move.folderAttr);
}

// The destination's owner could have swapped names in their directory: the source is removed
// only when the published name holds the staged copy, and once that name is durable too.
void verify(const StagedMove& move) {
    Attr published;
    if (attrAt(move.dstDir, move.dstName.c_str(), AT_SYMLINK_NOFOLLOW, published) != 0 ||
        !sameItem(published, move.staged))
        fail(EAGAIN, move.context,
             "the destination changed while the bundle was published; the source is kept");
    // The copy is durable already (makeDurable): its name too now.
    if (move.durable && retry([&] { return ::fsync(move.dstDir); }) != 0)
        fail(errno, move.context, "the copy could not be made durable; the source is kept");
}

// Puts the source's remainder, `name` in the hidden folder, back in view: under its own name,
// or beside it when that was taken meanwhile. Returns the name it has now, or nullopt when it
// could not be put back (then the hidden folder stays, and no sweep takes it).
std::optional<std::string> putBack(const StagedMove& move, int hidden, const char* name) {
    constexpr int kMaxNames = 16;
    for (int i = 0; i < kMaxNames; ++i) {
        const std::string candidate =
            i == 0 ? move.srcName : move.srcName + " (kept " + std::to_string(i) + ")";
        if (::renameat2(hidden, name, move.srcDir, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST) break;
    }
    // Its mode no longer that of a staging item: no sweep removes what it holds.
    (void)::fchmod(hidden, 0755);
    return std::nullopt;
}

[[noreturn]] void failRemoval(const StagedMove& move, int err, const std::string& where) {
    fail(err, move.context,
         "the bundle was copied, but removing the source failed" +
             (where.empty() || where == move.srcName ? std::string()
                                                     : " (what is left of it is " + where + ")"));
}

// The counter of entries removed from the source, when anyone listens.
std::atomic<std::uint64_t>* removedCounter(const StagedMove& move) {
    return move.options.progress != nullptr ? &move.options.progress->entriesDone : nullptr;
}

// Counts the source's own name, removed last.
void countRemoved(const StagedMove& move) {
    if (std::atomic<std::uint64_t>* removed = removedCounter(move))
        removed->fetch_add(1, std::memory_order_relaxed);
}

// Removes what is as copied where the source is, through its descriptor; its name goes last,
// if it still names it and nothing was kept.
void removeInPlace(StagedMove& move, Kept& kept) {
    int err = 0;
    if (move.directory)
        err = removeContents(move.src.get(), move.srcAttr, move.threads, &move.record, &kept,
                             removedCounter(move));
    Attr now;
    if (err == 0 && kept.count == 0 &&
        attrAt(move.srcDir, move.srcName.c_str(), AT_SYMLINK_NOFOLLOW, now) == 0 &&
        sameItem(now, move.srcAttr)) {
        if (::unlinkat(move.srcDir, move.srcName.c_str(), move.directory ? AT_REMOVEDIR : 0) != 0)
            err = errno;
        else
            countRemoved(move);
    }
    if (err != 0) failRemoval(move, err, {});
}

// Whether the source, `hidden` now, is still what the copy read: what was written into it while
// it was still in view, after its confirmation (publishing took a moment), shows now that
// nothing in view leads to it. Its own change time is the one it had when it was confirmed:
// the rename that hid it changed it.
bool asConfirmed(const StagedMove& move, const Attr& hidden) {
    const struct stat& was = move.confirmed.st;
    if (hidden.st.st_mode != was.st_mode || hidden.st.st_uid != was.st_uid || hidden.st.st_gid != was.st_gid)
        return false;
    Attr root = hidden;
    root.st.st_ctim = was.st_ctim;
    if (!move.directory) return move.record.holds(SourceRecord::kSourcePlace, root.st);
    return !move.record.changed(move.src.get(), root, move.threads);
}

// The source, found under its name, hidden and removed as far as it is as copied; what is kept
// goes back in view, and `where` says where. False when the file system cannot move the source
// into the hidden folder (overlayfs, a directory of a lower layer; a FUSE file system without
// RENAME_NOREPLACE): nothing was done then.
bool removeHidden(StagedMove& move, Kept& kept, std::string& where) {
    const char* inside = kHiddenSourceName;
    std::string hiddenName;
    Fd hidden;
    try {
        hidden = createStaging(move.srcDir, move.srcName, true, hiddenName, move.context);
    } catch (const OperationError& e) {
        failRemoval(move, e.code().value(), {});
    }
    Attr hiddenAttr;
    if (const int err = attrOf(hidden.get(), hiddenAttr); err != 0) {
        (void)::unlinkat(move.srcDir, hiddenName.c_str(), AT_REMOVEDIR);
        failRemoval(move, err, {});
    }
    if (::renameat2(move.srcDir, move.srcName.c_str(), hidden.get(), inside, RENAME_NOREPLACE) != 0) {
        const int err = errno;
        (void)removeStaging(move.srcDir, hiddenName, hidden.get(), hiddenAttr);
        // EXDEV: overlayfs; EINVAL: a file system without renameat2's flags (FUSE ones such as
        // bindfs). Both leave the source in place, to be removed where it is.
        if (err == EXDEV || err == EINVAL) return false;
        failRemoval(move, err, {});
    }
    // Out of sight for good, even if the power goes now: else a cut at any moment of the
    // removal below could bring the source back beside the published copy. Until it is
    // confirmed as copied, a stop leaves it for the next sweep to put back in view (beside the
    // published copy); once confirmed, what is left of it goes with the next sweep.
    if (retry([&] { return ::fsync(move.srcDir); }) != 0) failRemoval(move, errno, hiddenName + "/" + inside);
    reached(testing::Moment::sourceHidden, move.srcName);
    Attr there;
    int err = 0;
    if (attrAt(hidden.get(), inside, AT_SYMLINK_NOFOLLOW, there) != 0 || !sameItem(there, move.srcAttr)) {
        kept.count = 1;  // swapped in between the look and the rename: not what was copied
    } else {
        // Changed since its confirmation: the removal keeps what changed, and until it is done
        // a stop leaves the source for the sweep to put back.
        if (asConfirmed(move, there)) {
            if (::renameat(hidden.get(), inside, hidden.get(), kConfirmedSourceName) != 0)
                failRemoval(move, errno, hiddenName + "/" + inside);
            inside = kConfirmedSourceName;
            // Durable before anything of it goes: a power cut must not turn it back into a
            // source that the next sweep puts in view beside the copy that was answered.
            if (retry([&] { return ::fsync(hidden.get()); }) != 0)
                failRemoval(move, errno, hiddenName + "/" + inside);
        }
        if (move.directory)
            err = removeContents(move.src.get(), move.srcAttr, move.threads, &move.record, &kept,
                                 removedCounter(move));
        if (err == 0 && kept.count == 0) {
            if (::unlinkat(hidden.get(), inside, move.directory ? AT_REMOVEDIR : 0) != 0)
                err = errno;
            else
                countRemoved(move);
        }
    }
    if (err == 0 && kept.count == 0) {
        (void)removeStaging(move.srcDir, hiddenName, hidden.get(), hiddenAttr);  // empty now
        return true;
    }
    const std::optional<std::string> back = putBack(move, hidden.get(), inside);
    if (back) (void)removeStaging(move.srcDir, hiddenName, hidden.get(), hiddenAttr);  // empty now
    where = back ? *back : hiddenName + "/" + inside;
    if (err != 0) failRemoval(move, err, where);
    return true;
}

// Out of sight first: the source goes into a hidden folder of its own (root's, 0700, a name
// the sweep knows), so that a stop at any moment leaves either the whole source in view or
// nothing of it. Then only the entries still as they were copied are removed; anything else
// goes back under the source's name and the answer says so.
void removeSource(StagedMove& move) {
    reached(testing::Moment::beforeSourceRemoval, move.srcName);
    Attr now;
    const bool named = attrAt(move.srcDir, move.srcName.c_str(), AT_SYMLINK_NOFOLLOW, now) == 0 &&
                       sameItem(now, move.srcAttr);
    Kept kept;
    std::string where = move.srcName;
    bool hidden = false;  // the source went out of sight through the hidden folder, durably
    if (!named) {
        // Renamed by its owner after the copy: removed where it is now, through its descriptor.
        where.clear();
        removeInPlace(move, kept);
    } else if (!move.directory && !move.record.mayRemove(SourceRecord::kSourcePlace, now.st)) {
        kept.count = 1;
    } else if (!(hidden = removeHidden(move, kept, where))) {
        removeInPlace(move, kept);
    }
    // Removed where it was, or what was kept back under a name: durable before the answer
    // says so, so that a power cut neither brings a removed source back beside the published
    // copy nor leaves what was kept in a hidden folder that the next sweep removes.
    if ((!hidden || kept.count > 0) && retry([&] { return ::fsync(move.srcDir); }) != 0)
        fail(errno, move.context,
             "the bundle was copied, but the removal of its source could not be made durable");
    if (kept.count == 0) return;
    std::string message =
        move.context + ": the bundle was moved, but what changed in the source during the move was kept";
    if (!where.empty()) message += " in " + where;
    if (!kept.first.empty()) {
        message += ": " + kept.first;
        if (kept.count > 1) message += " and " + std::to_string(kept.count - 1) + " more";
    }
    throw OperationError(EAGAIN, std::move(message));
}

// The failure being handled, with what became of the staging item added when its removal
// failed too.
[[noreturn]] void rethrowWithRemoval(int removalErr, const std::string& name) {
    try {
        throw;
    } catch (const OperationError& e) {
        if (removalErr == 0) throw;
        throw OperationError(e.code().value(), std::string(e.what()) + "; the staging copy " + name +
                                                   " could not be removed: " + std::strerror(removalErr));
    }
}

// Names the step a user waits through in the progress counters, if anyone listens.
void enter(const StagedMove& move, Progress::Phase phase) {
    if (move.options.progress != nullptr)
        move.options.progress->phase.store(phase, std::memory_order_release);
}

// The removal of the source counts its own progress: the entries removed of the `copied`
// ones. Set before the phase is named, which a reader of the phase sees first.
void enterRemoval(const StagedMove& move, std::uint64_t copied) {
    if (Progress* progress = move.options.progress) {
        progress->entriesTotal.store(copied, std::memory_order_relaxed);
        progress->entriesDone.store(0, std::memory_order_relaxed);
    }
    enter(move, Progress::Phase::RemovingSource);
}

}  // namespace

void stagedMove(int srcDir, const std::string& srcName, const struct stat& srcStat, int dstDir,
                const std::string& dstName, const std::string& context, const MoveOptions& options,
                bool durable) {
    StagedMove move(srcDir, srcName, srcStat, dstDir, dstName, context, options, durable);
    checkSource(move);
    // Nothing is copied that could not be finished: the source must be removable afterwards,
    // and the destination must have room for it above the margin left to everyone else.
    checkSourceRemovable(srcDir, context);
    SpaceGuard space(dstDir, move.threads, context, srcDir);
    std::jthread counting;
    if (!move.directory) {
        space.checkRoom(space.shares() ? 0 : static_cast<std::uint64_t>(move.srcAttr.st.st_blocks) * 512,
                        srcName);
        counting = countTotals(move, space);
    } else if (space.mightNotFit(srcDir)) {
        // A bundle that cannot fit is refused before any byte is copied, by its whole size.
        const std::optional<TreeTotals> below = countTree(move.src.get(), move.srcAttr);
        if (!below) fail(errno != 0 ? errno : EIO, context, "counting the bundle");
        space.checkRoom(below->allocated + static_cast<std::uint64_t>(move.srcAttr.st.st_blocks) * 512,
                        srcName);
        setTotals(options.progress, *below);
    } else {
        space.checkRoom(0, "the bundle");
        counting = countTotals(move, space);
    }
    stage(move);
    std::uint64_t copied = 0;
    try {
        Copier copier(move.srcAttr, context, options, move.record, space);
        enter(move, Progress::Phase::Copying);
        copy(move, copier);
        // Its totals are of no use once the copy is made. Stopped here, since the thread works
        // at the lowest priority and on a busy machine may take long to see the stop: after
        // publishing, a stop of the daemon until the source is out of sight leaves the bundle
        // in both places, and that time stays as short as it can be.
        counting = {};
        enter(move, Progress::Phase::WritingToDisk);
        makeDurable(move, copier);
        confirmUnchanged(move);
        publish(move, copier);
        copied = copier.entriesCopied();
    } catch (...) {
        rethrowWithRemoval(unstage(move), move.name);
    }
    verify(move);
    enterRemoval(move, copied);
    removeSource(move);
}

}  // namespace Platform::detail
