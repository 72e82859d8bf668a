// The helper's refusals in English: what each means and which path is at fault, for the
// line kolvanectl prints under the helper's own message.
#pragma once

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HelperShared/HelperPolicy.h"
#include "HelperShared/PrivOp.h"
#include "HelperShared/ServedUser.h"

namespace Kolvanectl {

using Refusal = HelperShared::HelperPolicy::Refusal;

// The helper's refusals: the five prefixes its policy puts before the path(s), and the whole
// message for a batch it cannot read, each with what it means when the rule is not known.
// "%t" stands for the temporary area's words (see temporaryArea), which only a machine that has
// /var/folders gets.
struct RefusalText {
    std::string_view prefix;
    std::string_view meaning;
};
inline constexpr std::array<RefusalText, 6> kRefusals{{
    {"位置不在允许范围：",
     "a path is not in a place the helper serves for you: /Applications or your home%t, without links; a "
     "bundle in /Applications must be yours and not inside another bundle"},
    {"只能挪 .app：",
     "the helper moves only application bundles: both paths must be absolute, end in .app and have no "
     "empty, '.' or '..' component"},
    {"不挪符号链接：", "the source is a symbolic link: the helper does not move links"},
    {"目标已存在：", "the destination already exists: the helper never replaces anything"},
    {"不在「应用程序」内部搬动：",
     "the helper does not move a bundle from one place in /Applications to another"},
    {"看不懂的请求",
     "the helper could not read the batch: each operation must be move SRC DST, chown PATH or touch PATH, "
     "at most 1,000 of them"},
}};

// The policy also serves the user's own folders below /var/folders; a machine without that
// folder is not told of it. `linking` joins it to what comes before: " or", " and".
inline bool hasTemporaryArea() {
    struct stat st;
    return ::stat("/var/folders", &st) == 0 && S_ISDIR(st.st_mode);
}
inline std::string temporaryArea(std::string_view linking) {
    return hasTemporaryArea() ? std::string(linking) + " your own folders in /var/folders" : std::string();
}

inline std::string withPlaces(std::string_view text, std::string_view linking) {
    std::string out(text);
    if (const std::size_t at = out.find("%t"); at != std::string::npos)
        out.replace(at, 2, temporaryArea(linking));
    return out;
}

// The entry whose prefix begins `message`, or nullptr for a message that is no refusal (an
// execution failure, which names the operation and the system's reason itself).
inline const RefusalText* refusalOf(std::string_view message) {
    for (const RefusalText& text : kRefusals) {
        if (message.substr(0, text.prefix.size()) == text.prefix) return &text;
    }
    return nullptr;
}

// The policy's own judgement of the operation of `batch` that the helper refused with
// `message`: the first operation the policy refuses with the same bytes, if any.
inline std::optional<Refusal> judgementOf(const std::string& message,
                                          const HelperShared::HelperPolicy& policy,
                                          const std::vector<HelperShared::PrivOp>& batch) {
    for (const HelperShared::PrivOp& op : batch) {
        std::optional<Refusal> refusal = policy.judge(op);
        if (refusal && refusal->message == message) return refusal;
        if (refusal) return std::nullopt;  // the helper stops at the first refusal too
    }
    return std::nullopt;
}

// One line of English for a refusal: with the rule and path the policy found when known,
// else what the message's kind means. nullopt for a message that is no refusal.
inline std::optional<std::string> explanation(const std::string& message,
                                              const std::optional<Refusal>& judged, std::string_view home) {
    const RefusalText* text = refusalOf(message);
    if (text == nullptr) return std::nullopt;
    if (!judged || judged->message != message) return withPlaces(text->meaning, " and");
    const std::string& p = judged->operand;
    const std::string folder = p.substr(0, p.rfind('/') == 0 ? 1 : p.rfind('/'));
    const std::string apps(HelperShared::ServedUser::applicationsRoot);
    const bool moving = text == &kRefusals[1] || message.find(" → ") != std::string::npos;
    struct stat st;
    using Reason = Refusal::Reason;
    switch (judged->reason) {
        case Reason::NotAbsolute:
            return p + " is not an absolute path: the helper judges paths as they are written";
        case Reason::NotBundleName:
            if (!moving)
                return p +
                       " is not an application bundle (its name does not end in .app): the helper hands " +
                       "over and touches only bundles";
            if (message.ends_with(" → " + p) && ::stat(p.c_str(), &st) != 0)
                return "there is no folder " + p + " to move into, and as the bundle's new name " + p +
                       " does not end in .app: make the folder first, or name the bundle with .app";
            return p + " does not end in .app: the helper moves only application bundles";
        case Reason::OddComponent:
            return p + " has an empty, '.' or '..' component or a trailing slash: write the path without it";
        case Reason::Symlink:
            return p + " is a symbolic link: the helper does not act on links; name the bundle itself";
        case Reason::OutsidePlaces: {
            std::string line = p + " is not in a place the helper serves: " + apps +
                               (hasTemporaryArea() ? ", " : " or ") + "your home (" + std::string(home) +
                               ")" + temporaryArea(" or");
            // A bundle of the user's own on another disk, a link's real folder say.
            if (moving && message.find(p + " → ") != std::string::npos)
                line +=
                    "; a bundle of yours there goes through your home: move it there first (mv) and name "
                    "it there";
            return line;
        }
        case Reason::FolderNotYours:
            if (::lstat(folder.c_str(), &st) != 0)
                return "the folder " + folder + " of " + p + " does not exist";
            if (S_ISLNK(st.st_mode))
                return "the folder " + folder + " of " + p +
                       " is a symbolic link that is not yours, and the helper follows no links: name the "
                       "real "
                       "folder";
            return "the folder " + folder + " of " + p + " is not yours: in your home" +
                   (hasTemporaryArea() ? " and in /var/folders" : "") +
                   " the helper serves only folders you own";
        case Reason::BundleNotYours:
            return p + " belongs to another user: a bundle in " + apps +
                   " is moved out or handed over only for its owner";
        case Reason::InsideBundle:
            return p + " lies inside another bundle: the helper puts nothing into a bundle in " + apps;
        case Reason::TargetExists:
            return p +
                   " already exists: the helper never replaces anything; remove it or choose another name";
        case Reason::WithinApplications:
            return "both paths are in " + apps +
                   ": the helper does not move a bundle from one place there to another";
    }
    return withPlaces(text->meaning, " and");
}

}  // namespace Kolvanectl
