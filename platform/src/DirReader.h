// Reading the entries of one directory in chunks of a fixed size, for the walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace Platform::detail {

// The entries of one directory (without "." and ".."), read with getdents64 into a buffer of
// kDirBufferBytes; release() frees the buffer, and the next read seeks back to the entry
// after the last one returned.
class DirReader {
public:
    static constexpr std::size_t kDirBufferBytes = 32 * 1024;
    // 1 with `name` (valid until the next call) and `type` (DT_*) set, 0 at the end, or -errno.
    int next(int fd, std::string_view& name, unsigned char& type);
    void release();

private:
    std::unique_ptr<char[]> buffer_;
    long filled_ = 0;
    long at_ = 0;
    std::int64_t resume_ = 0;  // getdents offset after the last entry returned
    bool positioned_ = false;  // the descriptor's offset is where reading goes on
};

}  // namespace Platform::detail
