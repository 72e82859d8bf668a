#include "HelperShared/HelperIDs.h"

#include "BuildIdentity.h"

namespace HelperShared {

const std::string_view HelperIDs::appIdentifier = KOLVANE_APP_IDENTIFIER;
const std::string_view HelperIDs::machService = KOLVANE_APP_IDENTIFIER ".helper";
const std::string_view HelperIDs::plistName = KOLVANE_APP_IDENTIFIER ".helper.plist";
const std::string_view HelperIDs::teamID = KOLVANE_TEAM_ID;
const std::string_view HelperIDs::version = "1";

const std::string& HelperIDs::clientRequirement() {
    // A function-local static is initialised exactly once, and concurrent first callers
    // wait for it: every connection thread sees one complete string.
    static const std::string requirement = [] {
        std::string text = "anchor apple generic and identifier \"";
        text += appIdentifier;
        text += "\" and certificate leaf[subject.OU] = \"";
        text += teamID;
        text += '"';
        return text;
    }();
    return requirement;
}

}  // namespace HelperShared
