#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

#include "DepthFirst.h"
#include "Internal.h"
#include "ParallelWalk.h"
#include "SourceRecord.h"

namespace Platform::detail {

namespace {

// Whether the entry `name` of the directory `dir` (seen as `dirAttr`) may go: always, or with
// a record only when it is there as the record has it.
bool mayRemove(SourceRecord* only, int dir, const Attr& dirAttr, const std::string& name) {
    if (only == nullptr) return true;
    Attr attr;
    return attrAt(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, attr) == 0 &&
           only->mayRemove(only->placeOf(dirAttr.st, only->nameHash(name)), attr.st);
}

// The same for the directory `name` of `dir`, opened and seen as `attr`.
bool mayRemoveDirectory(SourceRecord* only, const Attr& dirAttr, const std::string& name, const Attr& attr) {
    return only == nullptr || only->mayRemove(only->placeOf(dirAttr.st, only->nameHash(name)), attr.st);
}

// Removes what it meets, children before their directory; never leaves the mount of the root
// and never follows a link (a link is removed itself).
struct Remover : WalkDefaults {
    using Walk = DepthFirst<Remover>;

    const Attr& root;
    SourceRecord* only;
    Kept* kept;
    std::atomic<std::uint64_t>* removed;
    Walk* walk = nullptr;
    int first = 0;

    void count() {
        if (removed != nullptr) removed->fetch_add(1, std::memory_order_relaxed);
    }
    void note(int err) {
        if (first == 0 && err != ENOENT) first = err;
    }
    void keep(std::string_view name) {
        if (kept == nullptr) return;
        if (kept->count++ == 0) kept->first = walk->relativePath("", name);
    }

    bool enter(Walk::Level& parent, std::string_view name, unsigned char type, Walk::Child& child) {
        reached(testing::Moment::removalEntry, name);
        const std::string text(name);
        if (type == DT_UNKNOWN) {
            Attr attr;
            if (const int err = attrAt(parent.fd.get(), text.c_str(), AT_SYMLINK_NOFOLLOW, attr); err != 0) {
                note(err);
                return false;
            }
            type = S_ISDIR(attr.st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type != DT_DIR) {
            if (!mayRemove(only, parent.fd.get(), parent.attr, text)) {
                keep(text);
                return false;
            }
            // A directory put in the entry's place meanwhile fails with EISDIR: reported, not followed.
            if (::unlinkat(parent.fd.get(), text.c_str(), 0) != 0)
                note(errno);
            else
                count();
            return false;
        }
        child.fd.reset(retry([&] { return ::openat(parent.fd.get(), text.c_str(), kWalkDirFlags); }));
        if (!child.fd) {
            // A link put in the entry's place: removed, never followed.
            if (errno == ENOTDIR || errno == ELOOP) {
                if (!mayRemove(only, parent.fd.get(), parent.attr, text))
                    keep(text);
                else if (::unlinkat(parent.fd.get(), text.c_str(), 0) != 0)
                    note(errno);
                else
                    count();
            } else {
                note(errno);
            }
            return false;
        }
        if (const int err = attrOf(child.fd.get(), child.attr); err != 0) {
            note(err);
            return false;
        }
        // A mount point below is another file system's business: it stays, and so does its parent.
        if (!sameMount(child.attr, root)) {
            note(EXDEV);
            return false;
        }
        if (!mayRemoveDirectory(only, parent.attr, text, child.attr)) {
            keep(text);
            return false;
        }
        return true;
    }
    void left(Walk::Level& parent, const std::string& name, const Attr& child) {
        Attr now;
        if (const int err = attrAt(parent.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, now); err != 0) {
            note(err);
            return;
        }
        if (!sameItem(now, child)) return;  // renamed meanwhile; whatever is there now stays
        // What it still holds was kept, and counted as such.
        if (::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) == 0)
            count();
        else if (!(only != nullptr && errno == ENOTEMPTY))
            note(errno);
    }
    void failed(int err, Walk::Level&) { note(err); }
};

// The first pass of a removal by several threads: the non-directories of every directory
// below the root, each directory's by one thread, as the copy hands out its work. Best effort:
// what it leaves (directories, failures, what appears meanwhile) the single walk after it
// removes or reports. It follows no link and leaves no mount, as that walk.
struct Unlinker : WalkDefaults {
    using Walk = DepthFirst<Unlinker>;
    static constexpr std::size_t kEntriesBeforeThreads = 256;

    const Attr& root;
    SourceRecord* only;
    std::atomic<std::uint64_t>* removed;
    ParallelWalk<Unlinker>* walk = nullptr;

    bool enter(Walk::Level& parent, std::string_view entryName, unsigned char type, Walk::Child& child) {
        walk->addUnits(1);
        reached(testing::Moment::removalEntry, entryName);
        const std::string name(entryName);
        const int dir = parent.fd.get();
        if (type == DT_UNKNOWN) {
            Attr attr;
            if (attrAt(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, attr) != 0) return false;
            type = S_ISDIR(attr.st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type != DT_DIR) {
            // A directory put there meanwhile: EISDIR.
            if (mayRemove(only, dir, parent.attr, name) && ::unlinkat(dir, name.c_str(), 0) == 0 &&
                removed != nullptr)
                removed->fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        Fd sub(retry([&] { return ::openat(dir, name.c_str(), kWalkDirFlags); }));
        Attr attr;
        if (!sub || attrOf(sub.get(), attr) != 0 || !sameMount(attr, root)) return false;
        if (!mayRemoveDirectory(only, parent.attr, name, attr)) return false;
        return walk->share(std::move(sub), attr, parent.depth + 1, child);
    }
    void failed(int, Walk::Level&) {}
};

}  // namespace

int removeContents(int dirFd, const Attr& attr, unsigned threads, SourceRecord* only, Kept* kept,
                   std::atomic<std::uint64_t>* removed) {
    if (threads > 1) {
        Fd first(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (first) {
            try {
                Unlinker unlinker{{}, attr, only, removed};
                ParallelWalk<Unlinker> walk(unlinker, threads, Unlinker::kEntriesBeforeThreads);
                unlinker.walk = &walk;
                walk.run(std::move(first), attr);
            } catch (const std::system_error&) {
                // No threads to spare: the single walk does all of it.
            } catch (const std::bad_alloc&) {
                // No memory to spare: the single walk does all of it.
            }
        }
    }
    Fd root(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!root) return errno;
    Remover remover{{}, attr, only, kept, removed};
    Remover::Walk walk(remover);
    remover.walk = &walk;
    walk.run(std::move(root), attr, {}, 0);
    return remover.first;
}

}  // namespace Platform::detail
