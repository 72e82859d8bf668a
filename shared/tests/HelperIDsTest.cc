#include "HelperShared/HelperIDs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "BuildIdentity.h"

namespace HelperShared {
namespace {

// The bytes other programs and the documentation rely on, for the build's default identity
// (a build for another maker has other bytes and skips this). That the client requirement
// holds for exactly this identifier and team is tested by evaluating it, beside the evaluator
// in codesign/tests; the version call's answer, "1" for every identity, where the daemon
// gives it (the admission test's first row).
TEST(HelperIDs, DefaultIdentityHasTheDocumentedBytes) {
    if (std::string_view(KOLVANE_APP_IDENTIFIER) != "com.kolvane.desktop" ||
        std::string_view(KOLVANE_TEAM_ID) != "KOLVANE7Q2")
        GTEST_SKIP() << "built for another identity: " << KOLVANE_APP_IDENTIFIER << ", " << KOLVANE_TEAM_ID;
    EXPECT_EQ("com.kolvane.desktop", HelperIDs::appIdentifier);
    EXPECT_EQ("com.kolvane.desktop.helper", HelperIDs::machService);
    EXPECT_EQ("com.kolvane.desktop.helper.plist", HelperIDs::plistName);
    EXPECT_EQ("KOLVANE7Q2", HelperIDs::teamID);
    EXPECT_EQ(
        "anchor apple generic and identifier \"com.kolvane.desktop\" and certificate leaf[subject.OU] = "
        "\"KOLVANE7Q2\"",
        HelperIDs::clientRequirement());
}

}  // namespace
}  // namespace HelperShared
