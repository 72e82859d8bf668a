// The room a copy across file systems may take: what ordinary users have free on the
// destination, less a margin kept for everyone else. One rule for the helper's copy and for a
// dry run that foretells it.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Platform {

// Kept free for everyone else: 2 % of the file system, at least 16 MiB and at most 1 GiB, but
// never more than a tenth of a small file system.
inline std::uint64_t roomMargin(std::uint64_t fileSystemBytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    return std::min(std::clamp(fileSystemBytes / 50, 16 * kMiB, 1024 * kMiB), fileSystemBytes / 10);
}

// "12.3 MiB", "4.0 KiB", "512 bytes".
inline std::string byteSize(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    char text[64];
    if (bytes < 10 * 1024)
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    else if (bytes < kMiB)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    else if (bytes < 10 * 1024 * kMiB)
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
    else
        std::snprintf(text, sizeof text, "%.1f GiB",
                      static_cast<double>(bytes) / static_cast<double>(1024 * kMiB));
    return text;
}

// The reason a copy of `bytes` is refused for want of room, in the helper's words: "<what>
// takes ... and the destination has ... free for ordinary users, of which ... stay free".
inline std::string noRoom(const std::string& what, std::uint64_t bytes, std::uint64_t free,
                          std::uint64_t margin) {
    return what + " takes " + byteSize(bytes) + " and the destination has " + byteSize(free) +
           " free for ordinary users, of which " + byteSize(margin) + " stay free";
}

}  // namespace Platform
