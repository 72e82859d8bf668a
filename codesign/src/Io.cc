// Full-range I/O on descriptors; positions are always explicit so no shared offset is relied on.
#include "Io.h"

#include <unistd.h>

#include <cerrno>

namespace CodeSign::Io {

int readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0) {
            // Nothing was transferred, so the same range is simply tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        // End of file before `length` bytes; without this return the loop would never end.
        if (n == 0) return EIO;
        out += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// A short write continues with the remainder. After an error, bytes already written stay in the
// file and the offset has moved past them.
int writeAll(int fd, const void* buffer, std::size_t length) {
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::write(fd, in, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        in += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace CodeSign::Io
