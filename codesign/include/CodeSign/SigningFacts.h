// What a valid embedded code signature proves about an executable (CodeSign/CodeSign.h).
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace CodeSign
