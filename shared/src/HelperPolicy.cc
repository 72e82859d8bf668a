#include "HelperShared/HelperPolicy.h"

#include <sys/stat.h>

#include <string_view>

namespace HelperShared {

namespace {

// All text tests compare bytes: on Linux two canonically equivalent spellings name two
// different files, so equivalence must not make one stand for the other.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isUnder(std::string_view dir, std::string_view root) {
    return dir == root || (startsWith(dir, root) && dir.size() > root.size() && dir[root.size()] == '/');
}

// The kernel sees a path only up to its first NUL; such a path would be checked as one
// text and acted on as another, so it is never clean and never looked up.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

constexpr std::string_view kLocation = "位置不在允许范围：";
constexpr std::string_view kNotBundle = "只能挪 .app：";
constexpr std::string_view kSymlink = "不挪符号链接：";
constexpr std::string_view kTargetExists = "目标已存在：";
constexpr std::string_view kInsideApplications = "不在「应用程序」内部搬动：";
constexpr std::string_view kArrow = " → ";

std::string message(std::string_view prefix, std::string_view path) {
    std::string text(prefix);
    text += path;
    return text;
}

std::string message(std::string_view prefix, std::string_view source, std::string_view destination) {
    std::string text = message(prefix, source);
    text += kArrow;
    text += destination;
    return text;
}

// A well-formed absolute path of an application bundle: no empty, "." or ".." piece.
bool cleanApp(std::string_view path) {
    if (!startsWith(path, "/") || !endsWith(path, ".app") || hasNul(path)) return false;
    std::string_view rest = path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest = rest.substr(slash + 1);
    }
}

// Only applied to clean paths: the text before the last "/", or "/".
std::string parentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// The first root that `dir` lies in (equal to it, or below it), or nullptr.
const std::string* rootOf(const HelperPolicy& policy, std::string_view dir) {
    for (const std::string& root : policy.applicationsRoots) {
        if (isUnder(dir, root)) return &root;
    }
    return nullptr;
}

bool inApplications(const HelperPolicy& policy, std::string_view path) {
    return rootOf(policy, parentOf(path)) != nullptr;
}

bool allowedParent(const HelperPolicy& policy, const std::string& dir) {
    if (rootOf(policy, dir) != nullptr) return true;
    if (isUnder(dir, policy.home) || startsWith(dir, "/private/var/folders/") ||
        startsWith(dir, "/var/folders/")) {
        const std::optional<uint32_t> owner = policy.ownerOf(dir);
        return owner.has_value() && *owner == policy.uid;
    }
    return false;
}

// A bundle in an applications root is re-owned or moved out only by its owner: root may
// have installed it, or another user. One that does not exist yet is for execution to find.
bool ownBundle(const HelperPolicy& policy, const std::string& path) {
    if (!inApplications(policy, path)) return true;
    const std::optional<uint32_t> owner = policy.ownerOf(path);
    return !owner.has_value() || *owner == policy.uid;
}

// Nothing is planted inside another bundle: between an applications root and the last
// component of a path below it, no component names a bundle.
bool insideBundle(const HelperPolicy& policy, std::string_view path) {
    const std::string parent = parentOf(path);
    for (const std::string& root : policy.applicationsRoots) {
        if (!isUnder(parent, root)) continue;
        std::string_view between = std::string_view(parent).substr(root.size());
        while (!between.empty()) {
            between.remove_prefix(1);  // the "/" before each component
            const std::string_view piece = between.substr(0, between.find('/'));
            if (endsWith(piece, ".app")) return true;
            between.remove_prefix(piece.size());
        }
    }
    return false;
}

std::optional<std::string> checkInPlace(const HelperPolicy& policy, const std::string& path, bool reowns) {
    if (!cleanApp(path) || policy.isSymlinkAt(path) || !allowedParent(policy, parentOf(path)) ||
        insideBundle(policy, path) || (reowns && !ownBundle(policy, path))) {
        return message(kLocation, path);
    }
    return std::nullopt;
}

std::optional<std::string> checkMove(const HelperPolicy& policy, const PrivOp::Move& move,
                                     const HelperPolicy::ExistsFn& exists) {
    const std::string& a = move.source;
    const std::string& b = move.destination;
    if (!cleanApp(a) || !cleanApp(b)) return message(kNotBundle, a, b);
    if (policy.isSymlinkAt(a)) return message(kSymlink, a);
    if (!allowedParent(policy, parentOf(a)) || !allowedParent(policy, parentOf(b)) || !ownBundle(policy, a) ||
        insideBundle(policy, b))
        return message(kLocation, a, b);
    if (exists(b)) return message(kTargetExists, b);
    if (inApplications(policy, a) && inApplications(policy, b)) return message(kInsideApplications, a, b);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HelperPolicy::check(const PrivOp& op, const ExistsFn& exists) const {
    if (const auto* move = std::get_if<PrivOp::Move>(&op.value())) return checkMove(*this, *move, exists);
    // A touch changes only a time: it is not held to the owner of the bundle.
    if (const auto* chown = std::get_if<PrivOp::Chown>(&op.value()))
        return checkInPlace(*this, chown->path, true);
    return checkInPlace(*this, std::get<PrivOp::Touch>(op.value()).path, false);
}

std::optional<uint32_t> HelperPolicy::owner(const std::string& path) {
    struct stat st;
    if (hasNul(path) || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

bool HelperPolicy::isSymlink(const std::string& path) {
    struct stat st;
    if (hasNul(path) || ::lstat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & S_IFMT) == S_IFLNK;
}

bool HelperPolicy::existsAtPath(const std::string& path) {
    struct stat st;
    return !hasNul(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace HelperShared
