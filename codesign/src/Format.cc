// Strict little-endian encoding of the trailer and the code directory.
#include "Format.h"

#include <cstring>

namespace CodeSign::Format {
namespace {

// Returning nullopt_t lets one helper serve the parsers of both structures, since it converts to
// either optional. `error` may be null, and then the reason is dropped.
std::nullopt_t fail(std::string* error, const char* why) {
    if (error) *error = why;
    return std::nullopt;
}

// Starts at the highest byte and shifts down to the lowest, so 00 00 10 00 with width 4 gives
// 0x100000. The cast keeps bytes from 0x80 up from sign-extending into the higher bits. There is
// no bounds check here: callers compare the size of `bytes` first.
std::uint64_t load(std::string_view bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Writes the lowest byte first, the inverse of load(). Only the low `width` bytes of `value` are
// kept.
void store(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

}  // namespace

// The exact size test is what lets parseTrailer() read fixed offsets up to byte 31 afterwards.
bool hasTrailerMagic(std::string_view bytes) {
    return bytes.size() == kTrailerSize && bytes.substr(0, kTrailerMagic.size()) == kTrailerMagic;
}

std::optional<Trailer> parseTrailer(std::string_view bytes, std::uint64_t fileSize, std::string* error) {
    if (!hasTrailerMagic(bytes)) return fail(error, "no signature");
    if (load(bytes, 8, 4) != kTrailerVersion) return fail(error, "unsupported signature format version");
    // encodeTrailer() writes these four bytes as zero, so anything else is refused rather than
    // ignored.
    if (load(bytes, 12, 4) != 0) return fail(error, "malformed signature trailer");
    Trailer trailer{load(bytes, 16, 8), load(bytes, 24, 8)};
    if (trailer.blockLength == 0 || trailer.blockLength > kMaxBlockSize)
        return fail(error, "signature block length out of range");
    // fileSize >= kTrailerSize because the trailer was read from the file; no sum can overflow below.
    const std::uint64_t available = fileSize - kTrailerSize;
    // Code, block and trailer must fill the file exactly. With 1000 bytes, 968 are available, so a
    // 200-byte block needs a codeLength of 768. The first comparison must come first, as it keeps
    // the subtraction from wrapping.
    if (trailer.blockLength > available || trailer.codeLength != available - trailer.blockLength)
        return fail(error, "signature block does not fit the file");
    return trailer;
}

// The fields add up to 8 + 4 + 4 + 8 + 8 = 32 bytes, which is kTrailerSize.
std::string encodeTrailer(const Trailer& trailer) {
    std::string out(kTrailerMagic);
    store(out, kTrailerVersion, 4);
    store(out, 0, 4);
    store(out, trailer.codeLength, 8);
    store(out, trailer.blockLength, 8);
    return out;
}

bool isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > kMaxIdentifierLength) return false;
    for (const char c : identifier) {
        // Bytes from 0x80 up fail either way: as negative values where char is signed, as values
        // above '~' where it is not.
        if (c <= ' ' || c > '~' || c == '"' || c == '\\') return false;
    }
    return true;
}

std::optional<CodeDirectory> parseCodeDirectory(std::string_view bytes, std::string* error) {
    // 32 bytes is the smaller of the two headers, enough for every fixed field read below; version
    // 1 checks for its longer header itself.
    if (bytes.size() < kChunkedCodeDirectoryHeaderSize || bytes.substr(0, 4) != kCodeDirectoryMagic)
        return fail(error, "malformed code directory");
    CodeDirectory directory;
    directory.version = static_cast<std::uint32_t>(load(bytes, 4, 4));
    if (directory.version != kCodeDirectoryWhole && directory.version != kCodeDirectoryChunked)
        return fail(error, "unsupported code directory version");
    if (load(bytes, 8, 4) != kHashSha256) return fail(error, "unsupported code hash");
    const std::uint64_t identifierLength = load(bytes, 12, 4);
    directory.codeLength = load(bytes, 16, 8);
    std::size_t identifierAt = 0;
    if (directory.version == kCodeDirectoryWhole) {
        // The size test guards the subtraction after it. The digest fills bytes 24 to 55 and the
        // identifier takes all the rest.
        if (bytes.size() < kCodeDirectoryHeaderSize ||
            identifierLength != bytes.size() - kCodeDirectoryHeaderSize)
            return fail(error, "malformed code directory");
        std::memcpy(directory.digest.data(), bytes.data() + 24, directory.digest.size());
        identifierAt = kCodeDirectoryHeaderSize;
    } else {
        if (load(bytes, 24, 4) != kChunkShift) return fail(error, "unsupported code chunk size");
        const std::uint64_t count = load(bytes, 28, 4);
        // For example, a codeLength of 2.5 MiB needs a count of 3, two full chunks and a half one.
        if (count != chunkCount(directory.codeLength)) return fail(error, "code chunk count does not match");
        // count < 2^32 and identifierLength < 2^32: the sum cannot overflow.
        const std::uint64_t hashBytes = count * sizeof(Digest);
        if (bytes.size() - kChunkedCodeDirectoryHeaderSize != identifierLength + hashBytes)
            return fail(error, "malformed code directory");
        identifierAt = kChunkedCodeDirectoryHeaderSize;
        // Allocated only after the size check, so the count is already backed by bytes present in
        // the input.
        directory.chunkHashes.resize(static_cast<std::size_t>(count));
        const char* hashes = bytes.data() + identifierAt + identifierLength;
        for (std::size_t i = 0; i < directory.chunkHashes.size(); ++i)
            std::memcpy(directory.chunkHashes[i].data(), hashes + i * sizeof(Digest), sizeof(Digest));
    }
    directory.identifier.assign(bytes.substr(identifierAt, static_cast<std::size_t>(identifierLength)));
    if (!isValidIdentifier(directory.identifier)) return fail(error, "invalid signed identifier");
    return directory;
}

// Field order must stay in step with parseCodeDirectory(). Nothing is validated here. A chunked
// directory with a 3-byte identifier and two hashes takes 32 + 3 + 64 = 99 bytes.
std::string encodeCodeDirectory(const CodeDirectory& directory) {
    std::string out(kCodeDirectoryMagic);
    store(out, directory.version, 4);
    store(out, kHashSha256, 4);
    store(out, directory.identifier.size(), 4);
    store(out, directory.codeLength, 8);
    if (directory.version == kCodeDirectoryWhole) {
        out.append(reinterpret_cast<const char*>(directory.digest.data()), directory.digest.size());
        out.append(directory.identifier);
        return out;
    }
    store(out, kChunkShift, 4);
    store(out, directory.chunkHashes.size(), 4);
    out.append(directory.identifier);
    for (const Digest& hash : directory.chunkHashes)
        out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    return out;
}

std::string toHex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // High half first, so 0xaf becomes "af" and a digest gives 64 characters.
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xf]);
    }
    return out;
}

}  // namespace CodeSign::Format
