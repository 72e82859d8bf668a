/*
 * Reads a small file into a string and picks numbers out of text by the key before them.
 */
#include "Platform/ProcText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "Platform/Fd.h"

namespace Platform {

std::string readSmallFile(int dir, const char* name, std::size_t limit) {
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    text.resize(limit);
    std::size_t used = 0;
    // A read may return less than asked, so this goes on until end of file, an error or `limit`;
    // what was read by then is kept.
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

// `position` counts from 0: in "Uid:\t0\t33" with key "Uid:", position 1 gives 33. A newline is
// not skipped, so too few numbers on the line give nullopt, as does an overflow.
std::optional<std::uint64_t> numberAfter(std::string_view text, std::string_view key, int position) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = text.data() + at + key.size();
    const char* end = text.data() + text.size();
    std::uint64_t value = 0;
    for (int i = 0; i <= position; ++i) {
        while (p < end && (*p == '\t' || *p == ' ')) ++p;
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p) return std::nullopt;
        p = next;
    }
    return value;
}

}  // namespace Platform
