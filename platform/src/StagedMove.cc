// The move across file systems, step by step: check the source, stage, copy, make durable,
// publish, verify, remove the source. Until the copy is published a failure removes the
// staging item and keeps the source; after it, the source is removed only once the published
// name is seen to hold the copy and the copy is durable.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "Copier.h"
#include "Durability.h"
#include "Internal.h"
#include "Staging.h"
#include "Walk.h"

namespace Platform::detail {

namespace {

using Durability = MoveOptions::Durability;

// One move across file systems: what its steps share.
struct StagedMove {
    StagedMove(int srcDirFd, const std::string& sourceName, const struct stat& sourceStat, int dstDirFd,
               const std::string& destinationName, const std::string& what, const MoveOptions& moveOptions)
        : srcDir(srcDirFd),
          srcName(sourceName),
          srcStat(sourceStat),
          dstDir(dstDirFd),
          dstName(destinationName),
          context(what),
          options(moveOptions) {}

    const int srcDir;
    const std::string& srcName;
    const struct stat& srcStat;  // the source as the policy's re-check saw it
    const int dstDir;
    const std::string& dstName;
    const std::string& context;
    const MoveOptions& options;
    const bool directory = S_ISDIR(srcStat.st_mode);
    const unsigned threads = options.copyThreads == 0 ? defaultThreads() : options.copyThreads;

    Fd src;  // the source item, opened
    Attr srcAttr;
    std::string name;  // the staging item's
    Fd staging;        // holds the lock that tells every sweep the item is in use
    Attr staged;
    Durability durability = options.durability;
};

// The source is opened and must be the item that was checked; a single file with other names
// would be handed over by the chown after the move unless it is the user's already.
void checkSource(StagedMove& move) {
    if (!move.directory && !S_ISREG(move.srcStat.st_mode))
        fail(EOPNOTSUPP, move.context, "cannot move the device node, FIFO or socket " + move.srcName);
    raiseDescriptorLimit();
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

// The totals are counted beside the copy, not before it: only progress reports read them, the
// first one 200 ms in, and a pass of its own ahead of the copy would add its whole time to the
// move (measured: about 14 % for 100,000 files). The thread returned stops once it is reset.
std::jthread countTotals(const StagedMove& move) {
    Progress* progress = move.options.progress;
    if (progress == nullptr) return {};
    if (!move.directory) {
        progress->entriesTotal.store(1, std::memory_order_relaxed);
        progress->bytesTotal.store(static_cast<std::uint64_t>(move.srcAttr.st.st_size),
                                   std::memory_order_relaxed);
        return {};
    }
    const auto count = [progress, &move](std::stop_token stop) {
        // Only what the copy leaves of the machine: the copy is what the user waits for.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        try {
            countInto(*progress, move.src.get(), move.srcAttr, std::move(stop));
        } catch (...) {
            // Totals stay unknown; the move does not depend on them.
        }
    };
    try {
        return std::jthread(count);
    } catch (const std::system_error&) {
        return {};  // no thread to spare: no totals, rather than a slower move
    }
}

// A hidden staging item next to the destination, root's and 0700 (0600 for a file) until it
// is published. What earlier moves left there (a crash, a failed removal) goes first.
void stage(StagedMove& move) {
    int sweepErr = 0;
    (void)sweepStaging(move.dstDir, sweepErr);
    move.staging = createStaging(move.dstDir, move.dstName, move.directory, move.name, move.context);
    if (const int err = attrOf(move.staging.get(), move.staged); err != 0) {
        (void)::unlinkat(move.dstDir, move.name.c_str(), move.directory ? AT_REMOVEDIR : 0);
        fail(err, move.context);
    }
}

Fd duplicate(const Fd& fd, const std::string& context) {
    Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) fail(errno, context);
    return copy;
}

// Everything below the source into the staging item; the staging directory's own owner, mode
// and times come last, in makeDurable, so that nobody else can reach into it meanwhile.
void copy(StagedMove& move, Copier& copier) {
    if (move.directory)
        copier.copyChildren(duplicate(move.src, move.context), duplicate(move.staging, move.context));
    else
        copier.copySingleFile(duplicate(move.src, move.context), duplicate(move.staging, move.context),
                              move.srcAttr.st);
}

// With the ownEntries way, an fsync() of each entry of the copy now, while only root can reach
// into it; with the fileSystem way, one syncfs() of the destination after publishing (in
// verify), which writes the copy and its name at once. One file: its fsync() is never slower
// than a syncfs() (measured: see BENCHMARKS.md).
void makeDurable(StagedMove& move, Copier& copier) {
    if (move.durability == Durability::automatic)
        move.durability = move.directory ? durabilityFor(copier.entriesCopied(), copier.bytesCopied())
                                         : Durability::ownEntries;
    if (move.directory) {
        if (move.durability == Durability::ownEntries)
            syncChildren(duplicate(move.staging, move.context), move.staged, move.threads, move.context);
        // After the sync, whose reading of the directory would change its access time.
        copier.finishRoot(move.src.get(), move.staging.get(), move.srcAttr.st);
    }
    if (move.durability == Durability::ownEntries && retry([&] { return ::fsync(move.staging.get()); }) != 0)
        fail(errno, move.context, "the copy could not be made durable; the source is kept");
}

// One rename that never replaces anything: the destination appears whole or not at all.
void publish(StagedMove& move, Copier& copier) {
    copier.countEntry();
    reached(testing::Moment::beforePublish, move.name);
    if (::renameat2(move.dstDir, move.name.c_str(), move.dstDir, move.dstName.c_str(), RENAME_NOREPLACE) != 0)
        fail(errno, move.context);
}

// The destination's owner could have swapped names in their directory: the source is removed
// only when the published name holds the staged copy, and once that name is durable too.
void verify(const StagedMove& move) {
    Attr published;
    if (attrAt(move.dstDir, move.dstName.c_str(), AT_SYMLINK_NOFOLLOW, published) != 0 ||
        !sameItem(published, move.staged))
        fail(EAGAIN, move.context,
             "the destination changed while the bundle was published; the source is kept");
    const int synced = move.durability == Durability::fileSystem ? ::syncfs(move.dstDir)
                       : move.durability == Durability::ownEntries
                           ? retry([&] { return ::fsync(move.dstDir); })
                           : 0;
    if (synced != 0) fail(errno, move.context, "the copy could not be made durable; the source is kept");
}

// The source's name is removed only while it still names the item that was copied.
void removeSource(const StagedMove& move) {
    reached(testing::Moment::beforeSourceRemoval, move.srcName);
    int err = 0;
    if (move.directory) err = removeContents(move.src.get(), move.srcAttr, move.threads);
    Attr now;
    if (err == 0 && attrAt(move.srcDir, move.srcName.c_str(), AT_SYMLINK_NOFOLLOW, now) == 0 &&
        sameItem(now, move.srcAttr) &&
        ::unlinkat(move.srcDir, move.srcName.c_str(), move.directory ? AT_REMOVEDIR : 0) != 0)
        err = errno;
    if (err != 0) fail(err, move.context, "the bundle was copied, but removing the source failed");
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
        move.options.progress->phase.store(phase, std::memory_order_relaxed);
}

}  // namespace

void stagedMove(int srcDir, const std::string& srcName, const struct stat& srcStat, int dstDir,
                const std::string& dstName, const std::string& context, const MoveOptions& options) {
    StagedMove move(srcDir, srcName, srcStat, dstDir, dstName, context, options);
    checkSource(move);
    std::jthread counting = countTotals(move);
    stage(move);
    try {
        Copier copier(move.srcAttr, context, options);
        enter(move, Progress::Phase::Copying);
        copy(move, copier);
        enter(move, Progress::Phase::WritingToDisk);
        makeDurable(move, copier);
        publish(move, copier);
    } catch (...) {
        rethrowWithRemoval(removeStaging(dstDir, move.name, move.staging.get(), move.staged), move.name);
    }
    counting = {};
    verify(move);
    enter(move, Progress::Phase::RemovingSource);
    removeSource(move);
}

}  // namespace Platform::detail
