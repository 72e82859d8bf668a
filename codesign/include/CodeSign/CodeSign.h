// Embedded code signatures: verification of an executable and of a running process.
// (Interface agreed between the signature module and the transport; the signature
// module may add members but keeps these.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodeSign {

// What a valid signature proves about an executable.
struct SigningFacts {
    std::string identifier;                // the signed identifier
    std::vector<std::string> leafOUs;      // every OU of the leaf certificate's subject
    bool anchored = false;                 // the chain verified to the trust anchor
    std::string digestHex;                 // SHA-256 of the code, lower-case hex
    std::vector<std::string> chainSubjects;  // leaf first
};

// A parsed requirement text; parse() fails closed on anything it does not understand.
class Requirement {
public:
    static std::optional<Requirement> parse(std::string_view text);
    bool isSatisfiedBy(const SigningFacts& facts) const;
    // (representation chosen by the signature module)
    struct Clause;
    ~Requirement();
    Requirement(Requirement&&) noexcept;
    Requirement& operator=(Requirement&&) noexcept;

private:
    Requirement();
    std::vector<Clause> clauses_;
};

// The trust anchor (one CA certificate, PEM) and verification of open executables.
class Verifier {
public:
    // Uses the anchor fixed at build time.
    static const Verifier& builtIn();
    explicit Verifier(std::string_view anchorPem);  // throws std::runtime_error on a bad PEM
    ~Verifier();

    // Verifies the signature embedded in the open file. nullopt with `error` set
    // (a short English reason) when there is none or it does not verify.
    std::optional<SigningFacts> verifyFile(int fd, std::string* error = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Verifies the executable of a running process, with a bounded cache keyed by the
// executable file's identity (device, inode, size, mtime, ctime). Thread-safe.
class ProcessVerifier {
public:
    ProcessVerifier(const Verifier& verifier, std::size_t cacheCapacity = 64);
    ~ProcessVerifier();

    // Opens /proc/<pid>/exe and, when pidfd >= 0, confirms afterwards through the pidfd
    // that the process is still the same one. Returns the facts only if the executable is
    // validly signed and the process identity holds; `error` explains a failure.
    std::optional<SigningFacts> verifyProcess(pid_t pid, int pidfd, std::string* error = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace CodeSign
