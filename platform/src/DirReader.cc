#include "DirReader.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

int DirReader::next(int fd, std::string_view& name, unsigned char& type) {
    while (true) {
        while (at_ < filled_) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer_.get() + at_);
            at_ += entry->d_reclen;
            resume_ = entry->d_off;
            const char* text = entry->d_name;
            if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) continue;
            name = text;
            type = entry->d_type;
            return 1;
        }
        if (!buffer_) buffer_ = std::make_unique<char[]>(kDirBufferBytes);
        if (!positioned_) {
            // From the start, whoever read the descriptor before, or from where this stopped.
            if (::lseek(fd, resume_, SEEK_SET) != resume_) return -errno;
            positioned_ = true;
        }
        const long n = retry([&] { return syscall(SYS_getdents64, fd, buffer_.get(), kDirBufferBytes); });
        if (n < 0) return -errno;
        if (n == 0) {
            release();
            return 0;
        }
        filled_ = n;
        at_ = 0;
    }
}

void DirReader::release() {
    buffer_.reset();
    filled_ = 0;
    at_ = 0;
    positioned_ = false;
}

}  // namespace Platform::detail
