// The byte layout of an embedded signature: the trailer and the code directory (FORMAT.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The code directory is the content signed by the CMS SignedData.
inline constexpr std::string_view kCodeDirectoryMagic{"KVCD", 4};
inline constexpr std::uint32_t kCodeDirectoryVersion = 1;
inline constexpr std::uint32_t kHashSha256 = 1;
inline constexpr std::size_t kCodeDirectoryHeaderSize = 56;
inline constexpr std::size_t kMaxIdentifierLength = 255;

struct CodeDirectory {
    std::string identifier;
    std::uint64_t codeLength = 0;
    Digest digest{};
};

// An identifier is 1..kMaxIdentifierLength printable ASCII characters other than space, '"' and '\'.
bool isValidIdentifier(std::string_view identifier);
std::optional<CodeDirectory> parseCodeDirectory(std::string_view bytes, std::string* error);
std::string encodeCodeDirectory(const CodeDirectory& directory);

std::string toHex(const Digest& digest);

}  // namespace CodeSign::Format
