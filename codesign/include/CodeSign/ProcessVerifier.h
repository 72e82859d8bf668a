// Verification of the executables of running processes, with a cache of those no user can change.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "CodeSign/SigningFacts.h"
#include "CodeSign/Verifier.h"

namespace CodeSign {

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

}  // namespace CodeSign
