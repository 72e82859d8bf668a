// Symbolic links in the folders of a path. The helper follows none (it refuses a path that
// goes through one when it runs the operation), so kolvanectl follows the user's own links to
// the real folder before it sends a path, says so, and names any other link with the path to
// type instead. The helper checks the real path again; only links are followed here, never
// trusted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvanectl {

// What following the links in the folders of a path found.
struct LinkWalk {
    std::string path;  // the path with each followed link replaced by what it names
    // The links followed, each as the path (as written) up to and including it.
    std::vector<std::string> followed;
    // The first link that was not followed (it belongs to someone else, or leads nowhere
    // after too many links): the path up to and including it. Empty when there was none.
    std::string stopped;
};

namespace detail {

inline std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

inline void pushComponents(std::deque<std::string>& queue, std::string_view text) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const std::size_t slash = text.find('/');
        pieces.emplace_back(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) queue.push_front(*it);
}

}  // namespace detail

// Follows the links of `owner` among the folders of the absolute `path` (every component but
// the last, which names the item itself and stays as it is), as the kernel would. Other ".."
// and "." components are left as they are where no link was met, for the policy to judge.
inline LinkWalk followOwnLinks(const std::string& path, uid_t owner) {
    LinkWalk walk{path, {}, {}};
    if (path.empty() || path.front() != '/') return walk;
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    std::deque<std::string> queue;
    detail::pushComponents(queue, path);
    std::string resolved;   // "" stands for "/"
    std::string written;    // the path as written, up to where the walk is
    bool inWritten = true;  // whether `written` still follows the text of `path`
    int links = 0;
    while (!queue.empty()) {
        const std::string piece = queue.front();
        queue.pop_front();
        if (inWritten && !piece.empty()) written += "/" + piece;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // Exact: no component of `resolved` is a link.
            resolved = detail::folderOf(resolved.empty() ? "/" : resolved);
            if (resolved == "/") resolved.clear();
            continue;
        }
        const std::string candidate = resolved + "/" + piece;
        struct stat st;
        if (queue.empty() || ::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = candidate;
            continue;
        }
        const std::string here = inWritten ? written : candidate;
        if (st.st_uid != owner || ++links > kMaxLinks) {
            walk.stopped = here;
            break;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            walk.stopped = here;
            break;
        }
        target.resize(static_cast<std::size_t>(n));
        walk.followed.push_back(here);
        inWritten = false;
        if (target.front() == '/') resolved.clear();
        detail::pushComponents(queue, target);
    }
    if (!walk.followed.empty() && walk.stopped.empty()) walk.path = resolved.empty() ? "/" : resolved;
    return walk;
}

// The path of `path`'s folder without any link (realpath), joined with its last component;
// nullopt when the folder cannot be resolved.
inline std::optional<std::string> realPathOf(const std::string& path) {
    char* real = ::realpath(detail::folderOf(path).c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string folder(real);
    std::free(real);
    return (folder == "/" ? "" : folder) + path.substr(path.rfind('/'));
}

// The English line for a link the helper will not pass: which component it is and what to
// type instead. `link` as LinkWalk::stopped names it; `user` is whom the batch is for.
inline std::string linkAdvice(const std::string& link, const std::string& path, uid_t user) {
    struct stat st;
    const bool yours = ::lstat(link.c_str(), &st) == 0 && st.st_uid == user;
    std::string text = link + " in the path of " + path + " is a symbolic link" +
                       (yours ? "" : " that is not yours") + ", and the helper follows no links";
    if (const std::optional<std::string> real = realPathOf(path); real && *real != path)
        return text + ": type " + *real + " instead";
    return text + ": name the path without it";
}

}  // namespace Kolvanectl
