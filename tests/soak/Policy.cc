// The policy as the soak models it: not the project's string rules but a table of the soak's
// own places, so that the two can be checked against each other on every operation.
#include <algorithm>

#include "HelperShared/HelperPolicy.h"
#include "HelperShared/PrivOp.h"
#include "World.h"

namespace Soak {

namespace {

// `insideBundle` stands apart from `applications` because a move may start inside a bundle there
// but may not end in one; `own` needs the user to own the folder as well.
enum class Area { applications, insideBundle, own, none };

bool endsWithApp(const std::string& s) { return s.size() >= 4 && s.compare(s.size() - 4, 4, ".app") == 0; }

// Where a folder lies for `user`: the applications folders (or a folder inside a bundle there),
// one of the user's own three places when the user owns it, or nowhere.
Area areaOf(const World& world, int user, const std::string& dir, const View& view) {
    if (dir == "/Applications" || dir == "/Applications/Utilities") return Area::applications;
    if (dir.rfind("/Applications/", 0) == 0) {
        // sizeof counts the closing zero, so this is 14, the first character after the slash. For
        // /Applications/X.app/Contents the loop takes X.app from 14 to 19 and answers
        // insideBundle; the last component has no slash, and min puts the length in place of npos.
        std::size_t from = sizeof "/Applications";
        while (from < dir.size()) {
            const std::size_t slash = std::min(dir.find('/', from), dir.size());
            if (endsWithApp(dir.substr(from, slash - from))) return Area::insideBundle;
            from = slash + 1;
        }
        return Area::applications;
    }
    const User& u = world.users[static_cast<std::size_t>(user)];
    if (dir == u.home || dir == u.trash || dir == u.temp)
        return view.owner(dir) == u.uid ? Area::own : Area::none;
    return Area::none;
}

std::string refusal(const char* prefix, const std::string& a) { return prefix + a; }
std::string refusal(const char* prefix, const std::string& a, const std::string& b) {
    return prefix + a + kArrow + b;
}

}  // namespace

// "/a" and a name without a slash both give "/", "/a/b" gives "/a".
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::vector<std::string> Op::wire() const {
    if (kind == 'm') return {"move", a, b};
    return {kind == 'c' ? "chown" : "touch", a};
}

std::optional<uid_t> View::owner(const std::string& path) const {
    const auto it = items.find(path);
    if (it == items.end()) return std::nullopt;
    return it->second;
}

bool View::isLink(const std::string& path) const { return links.count(path) != 0; }

// A link exists only if its target is an item and no link itself, so a dangling one counts as
// absent; callers that care ask isLink() too.
bool View::exists(const std::string& path) const {
    const auto link = links.find(path);
    if (link != links.end()) return items.count(link->second) != 0 && !isLink(link->second);
    return items.count(path) != 0;
}

View View::of(const World& world) {
    View view;
    for (const char* dir : {"/", "/tmp", "/Applications", "/Applications/Utilities", "/home", "/var/folders"})
        view.items[dir] = 0;
    for (const User& u : world.users) {
        for (const std::string* dir : {&u.home, &u.trash, &u.temp}) view.items[*dir] = u.uid;
        view.items[parentOf(u.temp)] = 0;
    }
    // Links take their folder's owner from `items`, so the users' folders have to be entered
    // before.
    for (const auto& [link, target] : world.links) {
        view.links[link] = target;
        view.items[link] = view.items.count(parentOf(link)) ? view.items[parentOf(link)] : 0;
    }
    for (const auto& [id, bundle] : world.bundles) view.items[bundle.path] = world.uidOf(bundle.owner);
    return view;
}

// The order of the checks decides which refusal a request with several faults gets, and precheck()
// compares that text with projectCheck()'s. Moving a check can therefore show as a disagreement
// even when both sides refuse.
std::optional<std::string> modelCheck(const World& world, int user, const Op& op, const View& view) {
    const uid_t uid = world.uidOf(user);
    if (op.kind != 'm') {
        if (op.badA || view.isLink(op.a)) return refusal(kLocation, op.a);
        const Area area = areaOf(world, user, parentOf(op.a), view);
        if (area == Area::none || area == Area::insideBundle) return refusal(kLocation, op.a);
        const auto owner = view.owner(op.a);
        // Only a chown is held to the owner here. An item the view does not hold has no owner and
        // is not refused.
        if (op.kind == 'c' && area == Area::applications && owner && *owner != uid)
            return refusal(kLocation, op.a);
        return std::nullopt;
    }
    if (op.badA || op.badB) return refusal(kNotBundle, op.a, op.b);
    if (view.isLink(op.a)) return refusal(kSymlink, op.a);
    Area from = areaOf(world, user, parentOf(op.a), view);
    // A move out of a folder inside a bundle is judged like one from the applications folders
    // themselves, so its owner still has to match.
    if (from == Area::insideBundle) from = Area::applications;
    const Area to = areaOf(world, user, parentOf(op.b), view);
    const auto owner = view.owner(op.a);
    if (from == Area::none || to == Area::none || to == Area::insideBundle ||
        (from == Area::applications && owner && *owner != uid))
        return refusal(kLocation, op.a, op.b);
    if (view.exists(op.b)) return refusal(kTargetExists, op.b);
    // Comes after the look at the target, so a taken name inside the applications folders gives
    // the target-exists refusal.
    if (from == Area::applications && to == Area::applications)
        return refusal(kInsideApplications, op.a, op.b);
    return std::nullopt;
}

// The lambdas hold `view` by reference, and the policy that keeps them does not outlive this call.
std::optional<std::string> projectCheck(const World& world, int user, const Op& op, const View& view) {
    HelperShared::HelperPolicy policy;
    const User& u = world.users[static_cast<std::size_t>(user)];
    policy.home = u.home;
    policy.uid = u.uid;
    policy.applicationsRoots = {"/Applications"};
    policy.ownerOf = [&view](const std::string& path) -> std::optional<uint32_t> { return view.owner(path); };
    policy.isSymlinkAt = [&view](const std::string& path) { return view.isLink(path); };
    const auto privOp = op.kind == 'm'   ? HelperShared::PrivOp::move(op.a, op.b)
                        : op.kind == 'c' ? HelperShared::PrivOp::chown(op.a)
                                         : HelperShared::PrivOp::touch(op.a);
    return policy.check(privOp, [&view](const std::string& path) { return view.exists(path); });
}

std::vector<std::string> World::places() const {
    std::vector<std::string> dirs{"/Applications", "/Applications/Utilities"};
    for (const User& u : users) {
        dirs.push_back(u.home);
        dirs.push_back(u.trash);
        dirs.push_back(u.temp);
    }
    return dirs;
}

// Equal results mean a move is a rename and different ones a copy: /home/alice and
// /home/alice/.Trash both lie in /home.
std::string World::fileSystemOf(const std::string& dir) {
    if (dir.rfind("/Applications", 0) == 0) return "/Applications";
    if (dir.rfind("/home/", 0) == 0) return "/home";
    return dir;  // each temporary folder is a file system of its own
}

}  // namespace Soak
