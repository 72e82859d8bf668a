/*
 * Predicts, without trying a write, whether the helper would find a folder read-only: first by
 * comparing its text with a fixed list, then by asking the file system it lies on.
 */
#include "HelperShared/HelperConfinement.h"

#include <sys/statvfs.h>

namespace HelperShared {

const std::vector<std::string_view>& readOnlyForHelper() {
    static const std::vector<std::string_view> paths = {
        "/usr",     "/boot",      "/efi",     "/etc",       "/opt",      "/root",
        "/var/lib", "/var/cache", "/var/log", "/var/spool", "/var/mail", "/var/backups",
    };
    return paths;
}

std::optional<std::string> whyUnchangeableForHelper(const std::string& folder) {
    for (const std::string_view path : readOnlyForHelper()) {
        // The byte after the prefix must be a slash: /var/library starts with /var/lib but has 'r'
        // there, so it does not match.
        if (folder == path || (folder.starts_with(path) && folder[path.size()] == '/'))
            return "the folder " + folder + " is read-only for the helper (its service keeps " +
                   std::string(path) + " read-only)";
    }
    struct statvfs vfs;
    // A failed statvfs, as for a folder that does not exist, counts as no objection.
    if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
        return "the folder " + folder + " is on a read-only file system";
    return std::nullopt;
}

}  // namespace HelperShared
