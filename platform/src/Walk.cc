#include "Walk.h"

#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "Platform/Statx.h"

namespace Platform::detail {

namespace {

using Platform::kStatxMountIdUnique;

// Layout of the records getdents64 fills in (glibc declares no wrapper for it).
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace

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

int DirReader::next(int fd, std::string_view& name, unsigned char& type) {
    while (true) {
        while (at_ < filled_) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer_.get() + at_);
            at_ += entry->d_reclen;
            // Recorded before "." and ".." are skipped, so a later seek resumes behind them as
            // well. d_off is the position of the following entry, not of this one.
            resume_ = entry->d_off;
            const char* text = entry->d_name;
            if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) continue;
            name = text;
            type = entry->d_type;
            return 1;
        }
        if (!buffer_) buffer_ = std::make_unique<char[]>(kDirBufferBytes);
        if (!positioned_) {
            // From the start, whoever read the descriptor before, or from where this stopped.
            if (::lseek(fd, resume_, SEEK_SET) != resume_) return -errno;
            positioned_ = true;
        }
        const long n = retry([&] { return syscall(SYS_getdents64, fd, buffer_.get(), kDirBufferBytes); });
        if (n < 0) return -errno;
        if (n == 0) {
            release();
            return 0;
        }
        filled_ = n;
        at_ = 0;
    }
}

void DirReader::release() {
    buffer_.reset();
    filled_ = 0;
    at_ = 0;
    // resume_ keeps its value: the next read may come through a freshly opened descriptor, whose
    // offset is 0, and has to seek there first.
    positioned_ = false;
}

int reopenParent(int child, const Attr& parent, Fd& out, int flags) {
    Fd fd(retry([&] { return ::openat(child, "..", flags); }));
    if (!fd) return errno;
    Attr now;
    if (const int err = attrOf(fd.get(), now); err != 0) return err;
    // The child may have been moved below another directory meanwhile. `out` is left as it was
    // then, as on the other failures.
    if (!sameItem(now, parent)) return EAGAIN;
    out = std::move(fd);
    return 0;
}

}  // namespace Platform::detail
