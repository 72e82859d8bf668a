// What statx says about an item: its attributes and the mount it is on, so that the walks and
// the file operations tell one item and one file system from another.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

namespace Platform::detail {

// What statx says about an item, with the mount it is on: on overlayfs the device numbers of
// directories and regular files differ, so "the same file system" is decided by the mount.
struct Attr {
    struct stat st {};
    std::uint64_t mount = 0;
    bool hasMount = false;
    bool locked = false;  // immutable or append-only (chattr +i, +a): it may not be removed
};

// Returns 0 or an errno. `flags` as for statx (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH).
int attrAt(int dirFd, const char* name, int flags, Attr& out);
// Of an open descriptor (O_PATH ones included), never following a link.
inline int attrOf(int fd, Attr& out) { return attrAt(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, out); }
// Same mount (or, on a kernel that does not say, the same device).
bool sameMount(const Attr& a, const Attr& b);
// Same inode on the same mount.
bool sameItem(const Attr& a, const Attr& b);

}  // namespace Platform::detail
