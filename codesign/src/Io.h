// Reading and writing whole ranges of open files, retrying on EINTR and short transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace CodeSign::Io {

// Bytes read per system call when streaming a file: small enough to stay in the L2 cache between
// the copy and the hash, large enough to keep system calls rare.
inline constexpr std::size_t kStreamChunk = 1 << 18;

// Reads exactly `length` bytes at `offset`. Returns 0, or an errno value (EIO for a file that
// ended early).
int readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset);
// Writes all of `length` bytes at the current offset. Returns 0 or an errno value.
int writeAll(int fd, const void* buffer, std::size_t length);

}  // namespace CodeSign::Io
