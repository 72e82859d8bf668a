// Runs the fuzz target over every file of the given corpus directories, as an ordinary test, and
// checks that the seeds named signed-* still verify under the fuzz anchor (else the corpus no
// longer reaches past the chain check: regenerate it with make-corpus.sh).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "CodeSign/Verifier.h"
#include "Platform/Fd.h"

namespace CodeSign::detail {
extern const char kFuzzAnchorPem[];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool verifies(const std::vector<char>& bytes) {
    static const CodeSign::Verifier verifier(CodeSign::detail::kFuzzAnchorPem);
    Platform::Fd fd(::memfd_create("seed", MFD_CLOEXEC));
    return fd && ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
           verifier.verifyFile(fd.get());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
            if (entry.path().filename().string().starts_with("signed") && !verifies(bytes)) {
                std::fprintf(stderr, "%s: does not verify under the fuzz anchor\n", entry.path().c_str());
                return 1;
            }
        }
    }
    std::printf("replayed %zu inputs\n", inputs);
    return inputs > 0 ? 0 : 1;
}
