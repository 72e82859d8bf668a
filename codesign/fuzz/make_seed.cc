// Writes one seed of the committed corpus (make-corpus.sh runs it):
//   make_seed signed VERSION KEY CHAIN CODE OUT   CODE signed with code directory VERSION (1 or 2)
//   make_seed directory VERSION OUT               a code directory alone, for the parser
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "CodeSign/SigningIdentity.h"
#include "Format.h"

namespace {

// Copies the stream buffer's bytes unformatted, so whitespace and NUL bytes in CODE survive; an
// empty file gives an empty string, and one that cannot be opened throws.
std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const char* path, const std::string& bytes) {
    // The flush happens inside the check because a short output may sit in the buffer until then;
    // left to the destructor, a failed write would go unreported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!(out << bytes) || !out.flush()) throw std::runtime_error(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string kind = argc > 2 ? argv[1] : "";
        // With fewer than two arguments the version becomes 0, so the check below throws and the
        // exit status is 1, not the usage text's 2. Text that is no number makes stoul throw, with
        // the same status.
        const auto version = argc > 2 ? std::stoul(argv[2]) : 0;
        if (version != 1 && version != 2) throw std::runtime_error("VERSION is 1 or 2");
        if (kind == "signed" && argc == 7) {
            const CodeSign::SigningIdentity identity(readFile(argv[3]), readFile(argv[4]));
            writeFile(argv[6], identity.sign(readFile(argv[5]), "com.kolvane.desktop",
                                             static_cast<CodeSign::CodeDirectoryVersion>(version)));
            return 0;
        }
        if (kind == "directory" && argc == 4) {
            CodeSign::Format::CodeDirectory directory;
            directory.version = static_cast<std::uint32_t>(version);
            directory.identifier = "com.kolvane.desktop";
            // Version 2 covers two full chunks and a 4096-byte tail, hence three chunks, matching
            // the three hashes added below.
            directory.codeLength = version == 1 ? 4096 : 2 * CodeSign::Format::kChunkSize + 4096;
            // No code is hashed here: the digest and the chunk hashes (filled with 0, 1 and 2) are
            // fixed patterns, so each run gives the encoder the same input.
            std::memset(directory.digest.data(), 0x5a, directory.digest.size());
            if (version == 2)
                for (std::uint8_t i = 0; i < 3; ++i) directory.chunkHashes.emplace_back().fill(i);
            writeFile(argv[3], CodeSign::Format::encodeCodeDirectory(directory));
            return 0;
        }
        // Reached only with a valid VERSION but an unknown kind or the wrong number of arguments.
        std::fputs("usage: make_seed signed VERSION KEY CHAIN CODE OUT | make_seed directory VERSION OUT\n",
                   stderr);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seed: %s\n", e.what());
        return 1;
    }
}
