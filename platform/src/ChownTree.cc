#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "DepthFirst.h"
#include "Durability.h"
#include "Internal.h"
#include "Platform/FileOps.h"
#include "Platform/Process.h"
#include "Platform/Testing.h"
#include "WorkPool.h"

namespace Platform {

namespace {

using detail::Attr;
using detail::retry;

// Entries counted locally before they are added to the shared progress counter.
constexpr std::uint64_t kProgressBatch = 1024;
constexpr std::size_t kUnitsBatch = 32;
// A directory whose path below the root is longer than this is walked by the thread that
// found it rather than handed over by its path.
constexpr std::size_t kMaxHandedPath = PATH_MAX / 2;

struct Shared {
    uid_t uid;
    gid_t gid;
    Attr root;
    Progress* progress;
    detail::WorkPool pool;
    // The root directory, opened before any helper thread starts, so the same number names
    // it in every helper's own copy of the descriptor table.
    int rootDir = -1;
    // Directories are handed over by path below rootDir (each thread opens what it walks in
    // its own table), not as descriptors.
    bool byPath = false;
    std::atomic<bool> tooDeep{false};
};

// Opens `path` below `dir` without following any link (".." cannot leave `dir`, and no
// mount is crossed). Returns the descriptor or -1 with errno set.
int openBeneath(int dir, const std::string& path) {
    struct open_how how {};
    how.flags = detail::kWalkDirFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(retry(
        [&] { return ::syscall(SYS_openat2, dir, path.empty() ? "." : path.c_str(), &how, sizeof how); }));
}

// A helper thread leaves the process's descriptor table for a copy of its own, so opening and
// closing the entries does not contend with the other threads, and closes in its copy all
// but the root directory (the copies of other descriptors would keep, for example, a
// client's connection open). If the kernel refuses, the thread stays in the shared table:
// slower, not wrong, since directories reach it by path.
void leaveSharedTable(int rootDir) {
    if (::unshare(CLONE_FILES) != 0) return;
    if (rootDir > 3) (void)::close_range(3, static_cast<unsigned>(rootDir) - 1, 0);
    (void)::close_range(static_cast<unsigned>(rootDir) + 1, ~0U, 0);
}

// Items below the root that are never given away unless they are the user's already: a hard
// link may be another name of someone else's file, and a device node is a door to a device.
bool keepsOwner(const struct stat& st, uid_t uid) {
    if (st.st_uid == uid) return false;
    return (!S_ISDIR(st.st_mode) && st.st_nlink > 1) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
}

void walkFrom(Shared& shared, const std::shared_ptr<Fd>& dir, const Attr& attr, std::size_t depth);
void walkPath(Shared& shared, const std::string& path, const Attr& attr, std::size_t depth);

// Opens, checks and re-owns each entry on the same descriptor: once the root belongs to the
// user, the user can swap any entry below at will, so what is decided on is what is changed.
struct Chowner : detail::WalkDefaults {
    using Walk = detail::DepthFirst<Chowner>;

    Shared& shared;
    // The path of the walk's root below the operation's root (when handing over by path).
    std::string base;
    const Walk* walk = nullptr;
    std::uint64_t counted = 0;

    std::size_t units = 0;

    ~Chowner() { flush(); }

    // Entries are reported in batches: the counters and the pool are shared by every thread.
    void flush() {
        if (shared.progress != nullptr && counted != 0)
            shared.progress->entriesDone.fetch_add(counted, std::memory_order_relaxed);
        counted = 0;
        if (units != 0) shared.pool.addUnits(units);
        units = 0;
    }

    bool enter(Walk::Level& parent, std::string_view entryName, unsigned char type, Walk::Child& child) {
        ++counted;
        if (++units == kUnitsBatch || counted == kProgressBatch) flush();
        const std::string name(entryName);
        detail::reached(testing::Moment::chownEntry, name);
        Fd fd;
        bool readable = false;  // fd is an O_RDONLY directory descriptor, not O_PATH
        if (type == DT_DIR) {
            fd.reset(retry([&] { return ::openat(parent.fd.get(), name.c_str(), detail::kWalkDirFlags); }));
            readable = static_cast<bool>(fd);
        }
        if (!fd)
            fd.reset(retry(
                [&] { return ::openat(parent.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        Attr attr;
        if (!fd || detail::attrOf(fd.get(), attr) != 0) return false;
        const struct stat& st = attr.st;
        if (!detail::sameMount(attr, shared.root) || keepsOwner(st, shared.uid)) return false;
        // Failures below the root are ignored: the rest of the tree is still handed over.
        // (A named result: glibc's fortified headers warn about a discarded one, casts or not.)
        [[maybe_unused]] const int changed =
            readable ? ::fchown(fd.get(), shared.uid, shared.gid)
                     : ::fchownat(fd.get(), "", shared.uid, shared.gid, AT_EMPTY_PATH);
        if (!S_ISDIR(st.st_mode)) return false;
        if (!readable) {
            // Reopening "." of the O_PATH descriptor reads the same directory, never a new name.
            fd.reset(retry([&] { return ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
            if (!fd) return false;
        }
        if (parent.depth + 1 >= detail::kMaxDepth) {
            shared.tooDeep = true;
            return false;
        }
        if (shared.byPath && shared.pool.waiting() < detail::WorkPool::kMaxQueued) {
            std::string path = walk->relativePath(base, name);
            if (path.size() <= kMaxHandedPath) {
                const std::size_t depth = parent.depth + 1;
                Shared& s = shared;
                shared.pool.push(
                    [&s, path = std::move(path), attr, depth] { walkPath(s, path, attr, depth); });
                return false;
            }
        } else if (!shared.byPath && shared.pool.waiting() < detail::WorkPool::kMaxQueued) {
            auto sub = std::make_shared<Fd>(std::move(fd));
            const std::size_t depth = parent.depth + 1;
            Shared& s = shared;
            shared.pool.push([&s, sub, attr, depth] { walkFrom(s, sub, attr, depth); });
            return false;
        }
        child.fd = std::move(fd);
        child.attr = attr;
        return true;
    }
    void leave(Walk::Level&) {
        if (units != 0) shared.pool.addUnits(units);
        units = 0;
    }
    // A directory that cannot be read, or one moved away while it was walked, is left as it is.
    void failed(int err, Walk::Level&) {
        if (err == ENAMETOOLONG) shared.tooDeep = true;
    }
};

void walkFrom(Shared& shared, const std::shared_ptr<Fd>& dir, const Attr& attr, std::size_t depth) {
    Chowner chowner{{}, shared, std::string()};
    Chowner::Walk walk(chowner);
    walk.run(std::move(*dir), attr, {}, depth);
}

// Reopens a handed-over directory in this thread's own table; walks it only if it is still
// the directory that was decided on and re-owned (one moved or replaced meanwhile is left).
void walkPath(Shared& shared, const std::string& path, const Attr& attr, std::size_t depth) {
    Fd dir(openBeneath(shared.rootDir, path));
    Attr now;
    if (!dir || detail::attrOf(dir.get(), now) != 0 || !detail::sameItem(now, attr)) return;
    Chowner chowner{{}, shared, path};
    Chowner::Walk walk(chowner);
    chowner.walk = &walk;
    walk.run(std::move(dir), attr, {}, depth);
}

void chownTreeWith(const std::string& path, uid_t uid, gid_t gid, const Recheck& recheck,
                   const ChownOptions& options, bool tablePerThread) {
    const std::string context = "chown " + path;
    (void)Process::raiseDescriptorLimit();
    PinnedParents pinned;
    try {
        detail::pinForOperation(pinned, {path}, recheck, context);
    } catch (const OperationError& e) {
        if (e.code().value() != EPERM) detail::fail(EPERM, context);  // the root's failures are all EPERM
        throw;                                                        // a refusal keeps its own message
    }
    // The item the re-check judged, not whatever has the name now.
    const int root = pinned.itemFd(path);
    // An absent bundle says so, as touch does; any other failure of the item itself is EPERM.
    struct stat pinnedSt;
    if (root < 0 && pinned.itemStat(path, pinnedSt) == ENOENT) detail::fail(ENOENT, context);
    Attr attr;
    if (root < 0 || detail::attrOf(root, attr) != 0) detail::fail(EPERM, context);
    const struct stat& st = attr.st;
    // A link at the path is refused rather than re-owned: the policy only hands out bundles.
    if (S_ISLNK(st.st_mode) || keepsOwner(st, uid)) detail::fail(EPERM, context);
    if (::fchownat(root, "", uid, gid, AT_EMPTY_PATH) != 0) detail::fail(EPERM, context);
    if (options.progress != nullptr) options.progress->entriesDone.fetch_add(1, std::memory_order_relaxed);
    if (!S_ISDIR(st.st_mode)) {
        // The answer says the item was handed over: so it stays, even if the power goes.
        if (const int err = detail::syncItem(root, st, pinned.dirFd(path)); err != 0)
            detail::fail(err, context, "the new owner could not be made durable");
        return;
    }

    auto dir =
        std::make_shared<Fd>(retry([&] { return ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!*dir) return;  // the root was handed over; nothing below could be read
    Shared shared{uid, gid, attr, options.progress,
                  detail::WorkPool(options.threads, options.entriesBeforeThreads)};
    // Opening the root itself this way shows whether the kernel (and its filter) allows it.
    Fd rootDir(tablePerThread ? openBeneath(dir->get(), "") : -1);
    if (rootDir) {
        shared.rootDir = rootDir.get();
        shared.byPath = true;
        shared.pool.onHelperStart([fd = rootDir.get()] { leaveSharedTable(fd); });
        shared.pool.push([&shared, attr] { walkPath(shared, "", attr, 0); });
    } else {
        shared.pool.push([&shared, dir, attr] { walkFrom(shared, dir, attr, 0); });
    }
    shared.pool.run();
    // Every entry re-owned is durable before the answer says so: one syncfs() of the bundle's
    // file system (the walk never leaves it) rather than an fsync() of each entry.
    if (::syncfs(dir->get()) != 0) detail::fail(errno, context, "the new owners could not be made durable");
    if (shared.tooDeep)
        detail::fail(ENAMETOOLONG, context,
                     "the bundle is deeper than " + std::to_string(detail::kMaxDepth) +
                         " levels; what lies below that was left as it was");
}

}  // namespace

void chownTree(const std::string& path, uid_t uid, gid_t gid, const Recheck& recheck,
               const ChownOptions& options) {
    chownTreeWith(path, uid, gid, recheck, options, true);
}

void testing::chownTreeSharingTable(const std::string& path, uid_t uid, gid_t gid, const Recheck& recheck,
                                    const ChownOptions& options) {
    chownTreeWith(path, uid, gid, recheck, options, false);
}

}  // namespace Platform
