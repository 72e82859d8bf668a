#include "CopyChecks.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "Internal.h"

namespace Platform::detail {

void checkSourceRemovable(int srcDir, const std::string& context) {
    struct statvfs vfs;
    if (::fstatvfs(srcDir, &vfs) != 0) fail(errno, context, "reading the source folder's file system");
    if ((vfs.f_flag & ST_RDONLY) != 0)
        fail(EROFS, context,
             "the source's folder is read-only for the helper, so the source could not be removed "
             "after copying; nothing was copied");
    // The empty path with AT_EMPTY_PATH tests the open directory itself, and AT_EACCESS judges by
    // the effective ids, not the real ones.
    if (::faccessat(srcDir, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0)
        fail(errno, context,
             "the helper may not change the source's folder, so the source could not be removed "
             "after copying; nothing was copied");
}

}  // namespace Platform::detail
