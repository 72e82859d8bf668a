// Records in a memfd (see LongRecord.h).
#include "channel/LongRecord.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "channel/CoreProtocol.h"

namespace Helper::LongRecord {

namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;

}  // namespace

Platform::Fd spill(std::string_view record) {
    Platform::Fd fd(::memfd_create("kolvane-record", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return fd;
    std::size_t written = 0;
    while (written < record.size()) {
        const ssize_t n = ::write(fd.get(), record.data() + written, record.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Platform::Fd();
        written += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) return Platform::Fd();
    return fd;
}

std::optional<std::string> unspill(int fd) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > CoreProtocol::kMaxRecordBytes)
        return std::nullopt;
    std::string record(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t read = 0;
    while (read < record.size()) {
        const ssize_t n = ::pread(fd, record.data() + read, record.size() - read, static_cast<off_t>(read));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        read += static_cast<std::size_t>(n);
    }
    return record;
}

}  // namespace Helper::LongRecord
