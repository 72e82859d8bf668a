#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Durability.h"
#include "Internal.h"
#include "Platform/FileOps.h"

namespace Platform {

namespace {

// The pinned descriptor is O_PATH, so neither futimens nor utimensat(fd, NULL, ...) take it;
// AT_EMPTY_PATH does (Linux 5.8), and before it the descriptor's own /proc link, which leads to
// the same inode whatever its names have become.
int setModificationTimeNow(int item) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::utimensat(item, "", times, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL) return errno;
    const std::string own = "/proc/self/fd/" + std::to_string(item);
    return ::utimensat(AT_FDCWD, own.c_str(), times, 0) == 0 ? 0 : errno;
}

}  // namespace

void touch(const std::string& path, const Recheck& recheck) {
    const std::string context = "touch " + path;
    PinnedParents pinned;
    detail::pinForOperation(pinned, {path}, recheck, context);

    // The item the re-check judged, not whatever has the name now: a swap after the check
    // changes nothing. An absent one says so.
    const int item = pinned.itemFd(path);
    struct stat st {};
    if (item < 0) {
        const int error = pinned.itemStat(path, st);
        detail::fail(error != 0 ? error : ENOENT, context);
    }
    if (::fstat(item, &st) != 0) detail::fail(errno, context);
    if (S_ISLNK(st.st_mode)) detail::fail(ELOOP, context, "a symbolic link");
    if (const int err = setModificationTimeNow(item); err != 0) detail::fail(err, context);
    // The answer says the time was set: so it is, even if the power goes right after.
    if (const int err = detail::syncItem(item, st, pinned.dirFd(path)); err != 0)
        detail::fail(err, context, "the new time could not be made durable");
}

}  // namespace Platform
