// What statx(2) offers beyond the C library's headers on this system.
#pragma once

#include <sys/stat.h>

namespace Platform {

// The mount id that is never reused (Linux 6.8). Kernel headers older than that do not name
// it; asking for it from an older kernel is harmless (the reply's mask then lacks it).
#ifdef STATX_MNT_ID_UNIQUE
inline constexpr unsigned kStatxMountIdUnique = STATX_MNT_ID_UNIQUE;
#else
inline constexpr unsigned kStatxMountIdUnique = 0x00004000U;
#endif

}  // namespace Platform
