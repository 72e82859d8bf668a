#include <fcntl.h>
#include <unistd.h>

#include "Internal.h"
#include "Walk.h"

namespace Platform::detail {

namespace {

// Removes what it meets, children before their directory; never leaves the mount of the root
// and never follows a link (a link is removed itself).
struct Remover {
    struct Extra {};
    using Walk = DepthFirst<Remover>;

    const Attr& root;
    int first = 0;

    void note(int err) {
        if (first == 0 && err != ENOENT) first = err;
    }

    bool enter(Walk::Level& parent, std::string_view name, unsigned char type, Walk::Child& child) {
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
            // A directory put in the entry's place meanwhile fails with EISDIR: reported, not followed.
            if (::unlinkat(parent.fd.get(), text.c_str(), 0) != 0) note(errno);
            return false;
        }
        child.fd.reset(retry([&] { return ::openat(parent.fd.get(), text.c_str(), kWalkDirFlags); }));
        if (!child.fd) {
            // A link put in the entry's place: removed, never followed.
            if (errno == ENOTDIR || errno == ELOOP) {
                if (::unlinkat(parent.fd.get(), text.c_str(), 0) != 0) note(errno);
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
        return true;
    }
    void leave(Walk::Level&) {}
    void left(Walk::Level& parent, const std::string& name, const Attr& child) {
        Attr now;
        if (const int err = attrAt(parent.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, now); err != 0) {
            note(err);
            return;
        }
        if (!sameItem(now, child)) return;  // renamed meanwhile; whatever is there now stays
        if (::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0) note(errno);
    }
    int reopen(Walk::Level&, Walk::Level&) { return 0; }
    void evict(Walk::Level&) {}
    void failed(int err, Walk::Level&) { note(err); }
};

}  // namespace

int removeContents(int dirFd, const Attr& attr) {
    Fd root(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!root) return errno;
    Remover remover{attr};
    Remover::Walk walk(remover);
    walk.run(std::move(root), attr, {}, 0);
    return remover.first;
}

}  // namespace Platform::detail
