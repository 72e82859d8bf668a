// The byte layout of an embedded signature: the trailer and the code directory (FORMAT.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodeSign::Format {

using Digest = std::array<std::uint8_t, 32>;

// The trailer is the last kTrailerSize bytes of a signed file.
inline constexpr std::size_t kTrailerSize = 32;
inline constexpr std::string_view kTrailerMagic{"KOLVSIGN", 8};
inline constexpr std::uint32_t kTrailerVersion = 1;
// The CMS block is written by the key holder, but is read before anything in it is trusted.
inline constexpr std::uint64_t kMaxBlockSize = 1 << 20;

struct Trailer {
    std::uint64_t codeLength = 0;   // bytes of code before the block
    std::uint64_t blockLength = 0;  // bytes of DER-encoded CMS between code and trailer
};

// True when `bytes` (exactly kTrailerSize) start with the trailer magic.
bool hasTrailerMagic(std::string_view bytes);
// Checks every field against the file size; nullopt with `error` set when anything is off.
std::optional<Trailer> parseTrailer(std::string_view bytes, std::uint64_t fileSize, std::string* error);
std::string encodeTrailer(const Trailer& trailer);

// The code directory is the content signed by the CMS SignedData. Version 1 holds one SHA-256 of
// all the code; version 2 one SHA-256 per chunk of 2^kChunkShift bytes, so chunks can be hashed
// in parallel.
inline constexpr std::string_view kCodeDirectoryMagic{"KVCD", 4};
inline constexpr std::uint32_t kCodeDirectoryWhole = 1;
inline constexpr std::uint32_t kCodeDirectoryChunked = 2;
inline constexpr std::uint32_t kHashSha256 = 1;
inline constexpr std::size_t kCodeDirectoryHeaderSize = 56;         // version 1
inline constexpr std::size_t kChunkedCodeDirectoryHeaderSize = 32;  // version 2
inline constexpr std::size_t kMaxIdentifierLength = 255;
// Chunks are 1 MiB; the field exists so that another size is a new value, not a new layout.
inline constexpr std::uint32_t kChunkShift = 20;
inline constexpr std::uint64_t kChunkSize = std::uint64_t{1} << kChunkShift;

// Chunks of `codeLength` bytes: the last may be shorter, and no code has no chunk.
constexpr std::uint64_t chunkCount(std::uint64_t codeLength) {
    return (codeLength >> kChunkShift) + ((codeLength & (kChunkSize - 1)) != 0 ? 1 : 0);
}

struct CodeDirectory {
    std::uint32_t version = kCodeDirectoryChunked;
    std::string identifier;
    std::uint64_t codeLength = 0;
    Digest digest{};                  // version 1: SHA-256 of the code
    std::vector<Digest> chunkHashes;  // version 2: SHA-256 of each chunk, chunkCount(codeLength)
};

// An identifier is 1..kMaxIdentifierLength printable ASCII characters other than space, '"' and '\'.
bool isValidIdentifier(std::string_view identifier);
std::optional<CodeDirectory> parseCodeDirectory(std::string_view bytes, std::string* error);
std::string encodeCodeDirectory(const CodeDirectory& directory);

std::string toHex(const Digest& digest);

}  // namespace CodeSign::Format
