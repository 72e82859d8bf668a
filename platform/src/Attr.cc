#include "Attr.h"

#include <sys/sysmacros.h>

#include "Internal.h"
#include "Platform/Statx.h"

namespace Platform::detail {

using Platform::kStatxMountIdUnique;

int attrAt(int dirFd, const char* name, int flags, Attr& out) {
    struct statx sx {};
    if (::statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID | kStatxMountIdUnique, &sx) != 0)
        return errno;
    struct stat& st = out.st;
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    out.hasMount = (sx.stx_mask & (STATX_MNT_ID | kStatxMountIdUnique)) != 0;
    out.mount = sx.stx_mnt_id;
    out.locked =
        (sx.stx_attributes & sx.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
    return 0;
}

bool sameMount(const Attr& a, const Attr& b) {
    if (a.hasMount && b.hasMount) return a.mount == b.mount;
    return a.st.st_dev == b.st.st_dev;
}

bool sameItem(const Attr& a, const Attr& b) { return sameMount(a, b) && sameInode(a.st, b.st); }

}  // namespace Platform::detail
