// Fuzz target for everything read from a file before its signature is trusted: the trailer, the
// CMS block, the certificates it carries, the code directory, and requirement texts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CodeSign/Requirement.h"
#include "CodeSign/Verifier.h"
#include "Format.h"
#include "Platform/Fd.h"

namespace CodeSign::detail {
extern const char kFuzzAnchorPem[];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CodeSign::Verifier verifier(CodeSign::detail::kFuzzAnchorPem);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    Platform::Fd fd(::memfd_create("fuzz", MFD_CLOEXEC));
    if (fd && ::write(fd.get(), data, size) == static_cast<ssize_t>(size)) {
        const CodeSign::Examination result = verifier.examine(fd.get());
        if (result.status == CodeSign::Examination::Status::verified && !result.facts) __builtin_trap();
    }
    if (size >= CodeSign::Format::kTrailerSize)
        CodeSign::Format::parseTrailer(bytes.substr(size - CodeSign::Format::kTrailerSize), size, nullptr);
    CodeSign::Format::parseCodeDirectory(bytes, nullptr);
    if (const auto requirement = CodeSign::Requirement::parse(bytes)) requirement->isSatisfiedBy({});
    return 0;
}
