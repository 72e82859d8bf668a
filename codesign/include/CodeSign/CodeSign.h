// Embedded code signatures: verification of an executable and of a running process.
// The byte format, the trust model and the requirement language are described in codesign/FORMAT.md.
//
// Errors: a verification that fails is nullopt with a short English reason (an examination, a
// value that says why); only set-up (an anchor or a signing identity that does not load) and
// OpenSSL failing while signing throw.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodeSign {

// What a valid signature proves about an executable.
struct SigningFacts {
    std::string identifier;            // the signed identifier
    std::vector<std::string> leafOUs;  // every OU of the leaf certificate's subject
    bool anchored = false;             // the chain verified to the trust anchor
    // Lower-case hex: SHA-256 of the code (code directory version 1), or of the list of its
    // chunk hashes (version 2).
    std::string digestHex;
    std::vector<std::string> chainSubjects;  // leaf first
    std::uint32_t codeDirectoryVersion = 0;  // 1: one hash of the whole code; 2: hashes of 1 MiB chunks
};

// A parsed requirement text: clauses `anchor apple generic`, `identifier "X"` and
// `certificate leaf[subject.OU] = "T"` joined by `and`. parse() fails closed on anything else.
class Requirement {
public:
    // Longest requirement text accepted.
    static constexpr std::size_t kMaxTextLength = 4096;

    static std::optional<Requirement> parse(std::string_view text);
    // True when every clause holds for `facts`.
    bool isSatisfiedBy(const SigningFacts& facts) const;
    struct Clause;
    ~Requirement();
    Requirement(Requirement&&) noexcept;
    Requirement& operator=(Requirement&&) noexcept;

private:
    Requirement();
    std::vector<Clause> clauses_;
};

// What examining an open file found.
struct Examination {
    enum class Status {
        verified,     // signature valid and chained to the anchor
        notAnchored,  // signature and digest valid, but the chain or the leaf's usage is not acceptable
        notSigned,    // no signature block
        invalid,      // a block that is malformed or does not verify
        ioError,      // the file could not be read
    };
    Status status = Status::invalid;
    std::optional<SigningFacts> facts;  // for verified and notAnchored (then anchored == false)
    std::string error;                  // short English reason unless verified
};

// The trust anchor (one self-signed CA certificate, PEM) and verification of open executables.
class Verifier {
public:
    // Largest code (bytes before the signature block) that is verified.
    static constexpr std::uint64_t kMaxCodeSize = std::uint64_t{1} << 30;

    // Uses the anchor fixed at build time.
    static const Verifier& builtIn();
    // Throws std::runtime_error unless `anchorPem` is exactly one self-signed CA certificate.
    explicit Verifier(std::string_view anchorPem);
    ~Verifier();

    // Verifies the signature embedded in the open file. nullopt with `error` set
    // (a short English reason) when there is none or it does not verify.
    std::optional<SigningFacts> verifyFile(int fd, std::string* error = nullptr) const;
    // Like verifyFile, but also reports intact signatures that do not chain to the anchor.
    Examination examine(int fd) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Verifies the executable of a running process, with a bounded cache keyed by the
// executable file's identity (mount, device, inode, size, mtime, ctime). Only files that no
// unprivileged user can change are cached (owned by root, not writable by group or other,
// not on FUSE), since a change of the bytes need not change that identity (tmpfs and a
// shared mapping); others are verified in full every time. Thread-safe.
class ProcessVerifier {
public:
    ProcessVerifier(const Verifier& verifier, std::size_t cacheCapacity = 64);
    ~ProcessVerifier();

    // Verifies an executable already opened (for reading) by someone who checked whose process
    // runs it. Returns the facts only if it is validly signed; `error` explains.
    std::optional<SigningFacts> verifyExecutable(int fd, std::string* error = nullptr);
    // Number of executables currently cached.
    std::size_t cachedEntries() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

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

// Where the code in an open file ends.
struct CodeExtent {
    std::uint64_t codeLength = 0;  // the file size when unsigned, else the start of the signature block
    bool signedFile = false;
};
// Throws std::system_error on read errors and std::runtime_error when the file ends in a trailer
// that is malformed (an unsigned file cannot be told apart from a damaged signed one otherwise).
CodeExtent codeExtent(int fd);

// Frees the calling thread's OpenSSL state (its error queue). A thread that verified
// signatures calls it as it ends, so nothing of it outlives the thread.
void releaseThreadState();

}  // namespace CodeSign
