// Whether a bundle moved across file systems would fit, as the helper judges it before it
// copies a byte: its size on disk against what ordinary users have free on the destination,
// less the margin kept for everyone else. A move within one file system (one mount) is a
// rename and takes no room; one between two mounts of one btrfs or XFS file system shares its
// extents (the helper clones them) and takes none either.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/Room.h"

namespace Kolvanectl {

namespace detail {

// The superblock ("major:minor") and type of the file system mounted as mount `id`, from
// /proc/self/mountinfo; empty when not found.
inline std::pair<std::string, std::string> fileSystemOfMount(std::uint64_t id) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t mount = 0;
        std::uint64_t parent = 0;
        std::string device;
        if (!(fields >> mount >> parent >> device) || mount != id) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) return {};
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return {device, type};
    }
    return {};
}

inline std::optional<std::uint64_t> mountOf(const std::string& path) {
    struct statx stx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 ||
        (stx.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    return stx.stx_mnt_id;
}

// What the tree at `path` takes on disk (st_blocks), on its own file system, links not followed.
inline std::uint64_t allocatedSize(const std::string& path, dev_t device) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_dev != device) return 0;
    std::uint64_t total =
        S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    if (!S_ISDIR(st.st_mode)) return total;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return total;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        total += allocatedSize(path + "/" + name, device);
    }
    ::closedir(dir);
    return total;
}

}  // namespace detail

// Why the bundle at `source` would not fit in the folder `destinationFolder`, in the helper's
// words, or nullopt (it fits, takes no room, or cannot be judged from here).
inline std::optional<std::string> wouldNotFit(const std::string& source,
                                              const std::string& destinationFolder) {
    const std::optional<std::uint64_t> from = detail::mountOf(source);
    const std::optional<std::uint64_t> to = detail::mountOf(destinationFolder);
    if (!from || !to || *from == *to) return std::nullopt;
    const auto [fromFs, fromType] = detail::fileSystemOfMount(*from);
    const auto [toFs, toType] = detail::fileSystemOfMount(*to);
    if (!fromFs.empty() && fromFs == toFs && (toType == "btrfs" || toType == "xfs")) return std::nullopt;
    struct statvfs vfs;
    struct stat st;
    if (::statvfs(destinationFolder.c_str(), &vfs) != 0 || vfs.f_blocks == 0 ||
        ::lstat(source.c_str(), &st) != 0)
        return std::nullopt;
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t margin =
        Platform::roomMargin(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    const std::uint64_t size = detail::allocatedSize(source, st.st_dev);
    if (free >= margin && free - margin >= size) return std::nullopt;
    return Platform::noRoom(source.substr(source.rfind('/') + 1), size, free, margin) +
           " (No space left on device)";
}

}  // namespace Kolvanectl
