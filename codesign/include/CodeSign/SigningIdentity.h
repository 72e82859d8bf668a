// Signing executables: a maker's key and certificate chain, and the signature block it embeds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace CodeSign {

// How the signed code directory hashes the code: once as a whole (version 1, verified by one
// thread), or in 1 MiB chunks (version 2, verified by several threads). Verifiers accept both.
enum class CodeDirectoryVersion : std::uint32_t { whole = 1, chunked = 2 };

// A private key with its certificate chain (leaf first, then intermediates) for signing.
class SigningIdentity {
public:
    // Throws std::runtime_error when the key or chain cannot be read, the key does not match the
    // leaf, or the chain is empty or longer than the verifier accepts.
    SigningIdentity(std::string_view keyPem, std::string_view chainPem);
    ~SigningIdentity();
    SigningIdentity(SigningIdentity&&) noexcept;
    SigningIdentity& operator=(SigningIdentity&&) noexcept;

    // `code` followed by its signature block. Throws std::invalid_argument for an invalid
    // identifier, std::runtime_error if OpenSSL fails.
    std::string sign(std::string_view code, std::string_view identifier,
                     CodeDirectoryVersion version = CodeDirectoryVersion::chunked) const;
    // Copies the first `codeLength` bytes of `in` (read with pread from offset 0) to `out` (at its
    // current offset), hashing what it copies, and appends the signature block (chunked code
    // directory). Throws as sign() does, and std::system_error on I/O errors.
    void signFile(int in, std::uint64_t codeLength, int out, std::string_view identifier) const;

private:
    // The CMS block and trailer for a code directory.
    std::string signatureBlock(const std::string& directory, std::uint64_t codeLength) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace CodeSign
