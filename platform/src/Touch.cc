#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Durability.h"
#include "Internal.h"
#include "Platform/FileOps.h"

namespace Platform {

void touch(const std::string& path, const Recheck& recheck) {
    const std::string context = "touch " + path;
    PinnedParents pinned;
    detail::pinForOperation(pinned, {path}, recheck, context);
    const std::string name = detail::nameOf(path);

    // The time is set on the inode that was opened and checked: utimensat with AT_EMPTY_PATH
    // works on an O_PATH descriptor (utimensat(fd, NULL, ...) does not), so the item need not
    // be readable or a directory, and a swap after the check changes nothing.
    Fd item(detail::retry(
        [&] { return ::openat(pinned.dirFd(path), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!item) detail::fail(errno, context);
    struct stat st;
    if (::fstat(item.get(), &st) != 0) detail::fail(errno, context);
    if (S_ISLNK(st.st_mode)) detail::fail(ELOOP, context, "a symbolic link");
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::utimensat(item.get(), "", times, AT_EMPTY_PATH) != 0) detail::fail(errno, context);
    // The answer says the time was set: so it is, even if the power goes right after.
    if (const int err = detail::syncItem(item.get(), st, pinned.dirFd(path)); err != 0)
        detail::fail(err, context, "the new time could not be made durable");
}

}  // namespace Platform
