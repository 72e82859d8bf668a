// Helpers shared by the signature tests: files, in-memory files and the generated identities.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "CodeSign/SigningIdentity.h"
#include "CodeSign/Verifier.h"
#include "Platform/Fd.h"

namespace CodeSignTest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string testIdentityPath(const std::string& file) {
    return std::string(CODESIGN_TEST_IDENTITIES) + "/" + file;
}

// A test identity by name: <name>.key and <name>-chain.pem.
inline CodeSign::SigningIdentity testIdentity(const std::string& name) {
    return CodeSign::SigningIdentity(readFile(testIdentityPath(name + ".key")),
                                     readFile(testIdentityPath(name + "-chain.pem")));
}

inline const CodeSign::Verifier& testVerifier() {
    static const CodeSign::Verifier verifier(readFile(testIdentityPath("root.pem")));
    return verifier;
}

// An anonymous file holding `bytes`.
inline Platform::Fd memoryFile(const std::string& bytes) {
    Platform::Fd fd(::memfd_create("codesign-test", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("memfd");
    return fd;
}

}  // namespace CodeSignTest
