#include "HelperShared/HelperIDs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BuildIdentity.h"

namespace HelperShared {
namespace {

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The bytes other programs and the documentation rely on, for the build's default identity
// (a build for another maker has its own and checks the relations below).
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

TEST(HelperIDs, IdentitiesKeepTheirRelation) {
    EXPECT_EQ(std::string(HelperIDs::appIdentifier) + ".helper", HelperIDs::machService);
    EXPECT_EQ(std::string(HelperIDs::machService) + ".plist", HelperIDs::plistName);
    EXPECT_EQ("1", HelperIDs::version);
}

TEST(HelperIDs, ClientRequirementIsExact) {
    const std::string& req = HelperIDs::clientRequirement();
    EXPECT_EQ("anchor apple generic and identifier \"" + std::string(HelperIDs::appIdentifier) +
                  "\" and certificate leaf[subject.OU] = \"" + std::string(HelperIDs::teamID) + "\"",
              req);
    EXPECT_EQ(1u, count(req, "\"" + std::string(HelperIDs::appIdentifier) + "\""));
    EXPECT_EQ(1u, count(req, "\"" + std::string(HelperIDs::teamID) + "\""));
    EXPECT_EQ('"', req.back());
    EXPECT_EQ(req.size() - 1 - HelperIDs::teamID.size(), req.rfind(HelperIDs::teamID));
}

TEST(HelperIDs, ConcurrentFirstUsesSeeOneString) {
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &HelperIDs::clientRequirement(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(1u, std::set<const std::string*>(seen.begin(), seen.end()).size());
}

}  // namespace
}  // namespace HelperShared
