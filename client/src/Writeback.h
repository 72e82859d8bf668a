// What the kernel says of the writing to disk of what is copied into a folder, for the time
// left that kolvanectl's progress bar shows.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace Kolvanectl {

// The kernel's figures of the writing to disk of what is copied into a folder: what waits to
// be written, machine-wide (dirty or under writeback), and how much the folder's disk has
// written since boot (the machine's disks together when the folder's is not known), in bytes.
// `memoryOnly`: the folder's file system keeps its data in memory (tmpfs, ramfs), so nothing
// is written to a disk.
struct Writeback {
    std::uint64_t waiting = 0;
    std::uint64_t written = 0;
    bool memoryOnly = false;
};

namespace detail {

// Sectors written by the block device `dev` since boot (the seventh field of its stat file),
// in bytes; nullopt for a device without one (overlayfs, btrfs: an anonymous device).
inline std::optional<std::uint64_t> deviceWritten(dev_t dev) {
    std::ifstream in("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) +
                     "/stat");
    std::array<std::uint64_t, 7> fields{};
    for (std::uint64_t& field : fields) {
        if (!(in >> field)) return std::nullopt;
    }
    return fields[6] * 512;
}

}  // namespace detail

// From statfs(2), /sys/dev/block and /proc/vmstat (readable by everyone); nullopt when they
// cannot be read.
inline std::optional<Writeback> readWriteback(const std::string& folder) {
    constexpr long kTmpfsMagic = 0x01021994;
    constexpr long kRamfsMagic = 0x858458f6;
    Writeback figures;
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) == 0 && (fs.f_type == kTmpfsMagic || fs.f_type == kRamfsMagic)) {
        figures.memoryOnly = true;
        return figures;
    }
    std::ifstream in("/proc/vmstat");
    if (!in) return std::nullopt;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    int seen = 0;
    std::string key;
    std::uint64_t pages = 0;
    while (in >> key >> pages) {
        if (key == "nr_dirty" || key == "nr_writeback") {
            figures.waiting += pages * page;
            ++seen;
        } else if (key == "nr_written") {
            figures.written = pages * page;
            ++seen;
        }
    }
    if (seen != 3) return std::nullopt;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (const std::optional<std::uint64_t> written = detail::deviceWritten(st.st_dev))
            figures.written = *written;
    }
    return figures;
}

}  // namespace Kolvanectl
