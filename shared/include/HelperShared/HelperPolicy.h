// The per-user path policy that every operation passes before it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HelperShared/PrivOp.h"

namespace HelperShared {

struct HelperPolicy {
    // Why an operation is refused, and which of its paths is at fault.
    struct Refusal {
        enum class Reason {
            NotAbsolute,         // the path does not start with "/"
            NotBundleName,       // its last component does not end in ".app"
            OddComponent,        // an empty, "." or ".." component, or a NUL
            Symlink,             // the bundle itself is a symbolic link
            OutsidePlaces,       // its folder is not in an applications root, the home or /var/folders
            FolderNotYours,      // its folder in the home or /var/folders is not the user's (or absent)
            BundleNotYours,      // a bundle in an applications root that belongs to another user
            InsideBundle,        // below an applications root, inside another bundle
            TargetExists,        // the destination exists
            WithinApplications,  // from one place in the applications roots to another
        };
        std::string message;  // the reply's message, byte for byte
        Reason reason;
        std::string operand;  // the path at fault
        bool operator==(const Refusal&) const = default;
    };

    using OwnerFn = std::function<std::optional<uint32_t>(const std::string&)>;
    using ExistsFn = std::function<bool(const std::string&)>;
    using LinkFn = std::function<bool(const std::string&)>;

    std::string home;
    uint32_t uid = 0;
    std::vector<std::string> applicationsRoots;
    // Owner of a directory that may hold a bundle, and of a bundle in an applications root.
    OwnerFn ownerOf = owner;
    // Whether the item at a path is itself a symbolic link.
    LinkFn isSymlinkAt = isSymlink;

    // nullopt when the operation is allowed, otherwise the refusal message.
    std::optional<std::string> check(const PrivOp& op, const ExistsFn& exists = existsAtPath) const;
    // The same decision, with its reason and the path at fault.
    std::optional<Refusal> judge(const PrivOp& op, const ExistsFn& exists = existsAtPath) const;

    // Owner of the item at the path, not following a final link; nullopt if lstat fails.
    static std::optional<uint32_t> owner(const std::string& path);
    // Whether the item at the path is itself a symbolic link.
    static bool isSymlink(const std::string& path);
    // The default existence test: follows a final link, so a dangling link is absent.
    static bool existsAtPath(const std::string& path);
};

}  // namespace HelperShared
