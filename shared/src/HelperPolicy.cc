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

using Refusal = HelperPolicy::Refusal;
using Reason = Refusal::Reason;

// What keeps `path` from being a well-formed absolute path of an application bundle (no
// empty, "." or ".." piece), or nullopt.
std::optional<Reason> formFault(std::string_view path) {
    if (!startsWith(path, "/")) return Reason::NotAbsolute;
    if (hasNul(path)) return Reason::OddComponent;
    std::string_view rest = path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return Reason::OddComponent;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    if (!endsWith(path, ".app")) return Reason::NotBundleName;
    return std::nullopt;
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

// What keeps `dir` from holding a bundle for the user, or nullopt.
std::optional<Reason> parentFault(const HelperPolicy& policy, const std::string& dir) {
    if (rootOf(policy, dir) != nullptr) return std::nullopt;
    if (isUnder(dir, policy.home) || startsWith(dir, "/private/var/folders/") ||
        startsWith(dir, "/var/folders/")) {
        const std::optional<uint32_t> owner = policy.ownerOf(dir);
        if (owner.has_value() && *owner == policy.uid) return std::nullopt;
        return Reason::FolderNotYours;
    }
    return Reason::OutsidePlaces;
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

Refusal refusal(std::string message, Reason reason, std::string_view operand) {
    return Refusal{std::move(message), reason, std::string(operand)};
}

std::optional<Refusal> judgeInPlace(const HelperPolicy& policy, const std::string& path, bool reowns) {
    const auto refuse = [&path](Reason reason) { return refusal(message(kLocation, path), reason, path); };
    if (const std::optional<Reason> form = formFault(path)) return refuse(*form);
    if (policy.isSymlinkAt(path)) return refuse(Reason::Symlink);
    if (const std::optional<Reason> place = parentFault(policy, parentOf(path))) return refuse(*place);
    if (insideBundle(policy, path)) return refuse(Reason::InsideBundle);
    if (reowns && !ownBundle(policy, path)) return refuse(Reason::BundleNotYours);
    return std::nullopt;
}

std::optional<Refusal> judgeMove(const HelperPolicy& policy, const PrivOp::Move& move,
                                 const HelperPolicy::ExistsFn& exists) {
    const std::string& a = move.source;
    const std::string& b = move.destination;
    const auto both = [&a, &b](std::string_view prefix) { return message(prefix, a, b); };
    if (const std::optional<Reason> form = formFault(a)) return refusal(both(kNotBundle), *form, a);
    if (const std::optional<Reason> form = formFault(b)) return refusal(both(kNotBundle), *form, b);
    if (policy.isSymlinkAt(a)) return refusal(message(kSymlink, a), Reason::Symlink, a);
    if (const std::optional<Reason> place = parentFault(policy, parentOf(a)))
        return refusal(both(kLocation), *place, a);
    if (const std::optional<Reason> place = parentFault(policy, parentOf(b)))
        return refusal(both(kLocation), *place, b);
    if (!ownBundle(policy, a)) return refusal(both(kLocation), Reason::BundleNotYours, a);
    if (insideBundle(policy, b)) return refusal(both(kLocation), Reason::InsideBundle, b);
    if (exists(b)) return refusal(message(kTargetExists, b), Reason::TargetExists, b);
    if (inApplications(policy, a) && inApplications(policy, b))
        return refusal(both(kInsideApplications), Reason::WithinApplications, b);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HelperPolicy::check(const PrivOp& op, const ExistsFn& exists) const {
    std::optional<Refusal> refused = judge(op, exists);
    if (!refused) return std::nullopt;
    return std::move(refused->message);
}

std::optional<HelperPolicy::Refusal> HelperPolicy::judge(const PrivOp& op, const ExistsFn& exists) const {
    if (const auto* move = std::get_if<PrivOp::Move>(&op.value())) return judgeMove(*this, *move, exists);
    // A touch changes only a time: it is not held to the owner of the bundle.
    if (const auto* chown = std::get_if<PrivOp::Chown>(&op.value()))
        return judgeInPlace(*this, chown->path, true);
    return judgeInPlace(*this, std::get<PrivOp::Touch>(op.value()).path, false);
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
