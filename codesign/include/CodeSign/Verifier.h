// Verification of the code signature embedded in an open executable, against one trust anchor.
// Errors as CodeSign/CodeSign.h says: a verification that fails is a value that says why.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CodeSign/SigningFacts.h"

namespace CodeSign {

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

}  // namespace CodeSign
