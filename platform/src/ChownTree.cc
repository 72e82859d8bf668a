#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "Internal.h"
#include "Platform/FileOps.h"
#include "WorkPool.h"

namespace Platform {

namespace {

using detail::retry;

// Directories waiting in the queue each hold a descriptor; beyond this many, a directory is
// walked at once by the thread that found it, so a wide tree cannot exhaust descriptors.
constexpr std::size_t kMostQueuedDirectories = 256;

struct Walk {
    uid_t uid;
    gid_t gid;
    dev_t dev;
    detail::WorkPool pool;
    Progress* progress = nullptr;
};

// Items below the root that are never given away unless they are the user's already: a hard
// link may be another name of someone else's file, and a device node is a door to a device.
bool keepsOwner(const struct stat& st, uid_t uid) {
    if (st.st_uid == uid) return false;
    return (!S_ISDIR(st.st_mode) && st.st_nlink > 1) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
}

void walkDirectory(Walk& walk, const std::shared_ptr<Fd>& dir);

// Opens, checks and re-owns one entry on the same descriptor: once the root belongs to the
// user, the user can swap any entry below at will, so what is decided on is what is changed.
void visit(Walk& walk, int dirFd, const detail::DirEntry& entry) {
    const char* name = entry.name.c_str();
    Fd fd;
    struct stat st;
    bool readable = false;  // fd is an O_RDONLY directory descriptor, not O_PATH
    if (entry.type == DT_DIR) {
        fd.reset(
            retry([&] { return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        readable = static_cast<bool>(fd);
    }
    if (!fd) fd.reset(retry([&] { return ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    if (st.st_dev != walk.dev || keepsOwner(st, walk.uid)) return;
    // Failures below the root are ignored: the rest of the tree is still handed over.
    if (readable)
        (void)::fchown(fd.get(), walk.uid, walk.gid);
    else
        (void)::fchownat(fd.get(), "", walk.uid, walk.gid, AT_EMPTY_PATH);
    if (!S_ISDIR(st.st_mode)) return;
    if (!readable) {
        // Reopening "." of the O_PATH descriptor reads the same directory, never a new name.
        fd.reset(retry([&] { return ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!fd) return;
    }
    auto sub = std::make_shared<Fd>(std::move(fd));
    if (walk.pool.waiting() >= kMostQueuedDirectories) {
        walkDirectory(walk, sub);
        return;
    }
    walk.pool.push([&walk, sub] { walkDirectory(walk, sub); });
}

void walkDirectory(Walk& walk, const std::shared_ptr<Fd>& dir) {
    std::vector<detail::DirEntry> entries;
    (void)detail::readDirectory(dir->get(), entries);
    walk.pool.addUnits(entries.size());
    if (walk.progress) walk.progress->entriesDone.fetch_add(entries.size(), std::memory_order_relaxed);
    for (const detail::DirEntry& entry : entries) visit(walk, dir->get(), entry);
}

}  // namespace

void chownTree(const std::string& path, uid_t uid, gid_t gid, const Recheck& recheck,
               const ChownOptions& options) {
    const std::string context = "chown " + path;
    detail::raiseDescriptorLimit();
    PinnedParents pinned;
    try {
        detail::pinForOperation(pinned, {path}, recheck, context);
    } catch (const OperationError& e) {
        if (e.code().value() != EPERM) detail::fail(EPERM, context);  // the root's failures are all EPERM
        throw;                                                        // a refusal keeps its own message
    }
    const std::string name = detail::nameOf(path);
    Fd root(
        retry([&] { return ::openat(pinned.dirFd(path), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st;
    if (!root || ::fstat(root.get(), &st) != 0) detail::fail(EPERM, context);
    // A link at the path is refused rather than re-owned: the policy only hands out bundles.
    if (S_ISLNK(st.st_mode) || keepsOwner(st, uid)) detail::fail(EPERM, context);
    if (::fchownat(root.get(), "", uid, gid, AT_EMPTY_PATH) != 0) detail::fail(EPERM, context);
    if (!S_ISDIR(st.st_mode)) return;

    auto dir = std::make_shared<Fd>(
        retry([&] { return ::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!*dir) return;  // the root was handed over; nothing below could be read
    Walk walk{uid, gid, st.st_dev, detail::WorkPool(options.threads, options.entriesBeforeThreads)};
    walk.progress = options.progress;
    walk.pool.push([&walk, dir] { walkDirectory(walk, dir); });
    walk.pool.run();
}

}  // namespace Platform
