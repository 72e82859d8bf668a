// What kolvanectl does to the paths a user types before they are sent: the helper judges
// absolute paths byte for byte, a shell user types relative ones, completes folders with a
// trailing slash and names a folder as the destination of a move.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvanectl {

// A relative operand is taken from `cwd` (an absolute path without links): its leading "."
// and ".." components are resolved against it, which is exact there. Then repeated slashes,
// "." components and trailing slashes go; other ".." components stay (after a link they
// could mean another folder than the text says), and so does an empty operand.
// Without a usable `cwd` a relative operand stays as it is.
inline std::string absolutePath(std::string_view operand, std::string_view cwd) {
    if (operand.empty()) return {};
    if (operand.front() != '/' && (cwd.empty() || cwd.front() != '/')) return std::string(operand);
    std::vector<std::string_view> pieces;
    const auto split = [&pieces](std::string_view text, bool leadingDots) {
        while (!text.empty()) {
            const std::size_t slash = text.find('/');
            const std::string_view piece = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
            if (piece.empty() || piece == ".") continue;
            if (leadingDots && piece == "..") {
                if (!pieces.empty()) pieces.pop_back();
                continue;
            }
            leadingDots = false;
            pieces.push_back(piece);
        }
    };
    if (operand.front() != '/') {
        split(cwd, false);
        split(operand, true);
    } else {
        split(operand, false);
    }
    std::string path;
    for (std::string_view piece : pieces) {
        path += '/';
        path += piece;
    }
    return path.empty() ? "/" : path;
}

// The destination of `move SRC DST` as mv reads it: into DST when DST is an existing folder
// that is not itself a bundle (its name does not end in ".app").
inline std::string moveDestination(const std::string& source, const std::string& destination,
                                   const std::function<bool(const std::string&)>& isFolder) {
    const bool bundle =
        destination.size() >= 4 && destination.compare(destination.size() - 4, 4, ".app") == 0;
    if (bundle || destination.empty() || !isFolder(destination)) return destination;
    const std::string name = source.substr(source.rfind('/') + 1);
    if (name.empty()) return destination;
    return (destination == "/" ? "" : destination) + "/" + name;
}

// Whether the path names a directory, following links as mv does.
inline bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The working directory without links (getcwd); empty when it cannot be read.
inline std::string workingDirectory() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.c_str();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace Kolvanectl
