#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "Internal.h"

namespace Platform::detail {

namespace {

// Layout of the records getdents64 fills in (glibc declares no wrapper for it).
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

constexpr std::size_t kDirBufferBytes = 32 * 1024;

}  // namespace

int readDirectory(int dirFd, std::vector<DirEntry>& out) {
    alignas(LinuxDirent64) char buffer[kDirBufferBytes];
    // From the start, whoever read the descriptor before.
    if (::lseek(dirFd, 0, SEEK_SET) != 0) return errno;
    while (true) {
        const long n = retry([&] { return syscall(SYS_getdents64, dirFd, buffer, sizeof buffer); });
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            out.push_back({name, entry->d_type});
        }
    }
}

int removeContents(int dirFd, dev_t dev) {
    std::vector<DirEntry> entries;
    int first = readDirectory(dirFd, entries);
    auto note = [&first](int err) {
        if (first == 0) first = err;
    };
    for (const DirEntry& entry : entries) {
        struct stat st;
        if (::fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) note(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dirFd, entry.name.c_str(), 0) != 0 && errno != ENOENT) note(errno);
            continue;
        }
        // A mount point below is another file system's business: it stays, and so does its parent.
        if (st.st_dev != dev) {
            note(EXDEV);
            continue;
        }
        Fd sub(retry([&] {
            return ::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        struct stat opened;
        if (!sub || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != dev) {
            note(sub ? EXDEV : errno);
            continue;
        }
        if (const int err = removeContents(sub.get(), dev); err != 0) note(err);
        if (::unlinkat(dirFd, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
    }
    return first;
}

}  // namespace Platform::detail
