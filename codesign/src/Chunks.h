// Hashing code in fixed-size chunks, by several threads at once (code directory version 2).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Format.h"

namespace CodeSign::Chunks {

// The most threads one hashing uses, the caller included; fewer when the process may run on
// fewer CPUs.
inline constexpr unsigned kMaxThreads = 8;

// SHA-256 of each chunk of the first `length` bytes of `fd` (Format::kChunkSize bytes each, the
// last one shorter), read with pread only. The calling thread hashes, helped by threads taken from
// a budget the whole process shares (min(CPUs, kMaxThreads) - 1 helpers in all), so concurrent
// callers never run more than that many helpers between them. Returns 0, or an errno value
// (EIO for a file that ended early, ENOMEM when OpenSSL failed).
int hashChunks(int fd, std::uint64_t length, std::vector<Format::Digest>& hashes);

// SHA-256 of the concatenated chunk hashes: one digest that names the code of a chunked signature.
// nullopt only when OpenSSL fails.
std::optional<Format::Digest> digestOfHashes(const std::vector<Format::Digest>& hashes);

}  // namespace CodeSign::Chunks
