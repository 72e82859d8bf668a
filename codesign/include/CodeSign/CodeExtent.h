// Where the code of an executable ends and its embedded signature block begins.
#pragma once

#include <cstdint>

namespace CodeSign {

// Where the code in an open file ends.
struct CodeExtent {
    std::uint64_t codeLength = 0;  // the file size when unsigned, else the start of the signature block
    bool signedFile = false;
};
// Throws std::system_error on read errors and std::runtime_error when the file ends in a trailer
// that is malformed (an unsigned file cannot be told apart from a damaged signed one otherwise).
CodeExtent codeExtent(int fd);

}  // namespace CodeSign
