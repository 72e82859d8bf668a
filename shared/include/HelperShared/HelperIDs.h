// Identities under which the helper is registered, and the signature a client must carry.
#pragma once

#include <string>
#include <string_view>

namespace HelperShared {

struct HelperIDs {
    HelperIDs() = delete;

    // Bundle identifier of the companion application (fixed at build time).
    static const std::string_view appIdentifier;
    // appIdentifier + ".helper": the service name and the helper's own signing identifier.
    static const std::string_view machService;
    // machService + ".plist": the file name of the launchd property list shipped as data.
    static const std::string_view plistName;
    // The maker's team identifier: ten upper-case ASCII letters or digits.
    static const std::string_view teamID;
    // Protocol version reported by the version call.
    static const std::string_view version;

    // The code-signing requirement every client must satisfy; built once, thread-safe.
    static const std::string& clientRequirement();
};

}  // namespace HelperShared
