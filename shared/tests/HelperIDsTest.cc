#include "HelperShared/HelperIDs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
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

TEST(HelperIDs, IdentitiesKeepTheirRelation) {
    EXPECT_EQ(KOLVANE_APP_IDENTIFIER, HelperIDs::appIdentifier);
    EXPECT_EQ(std::string(HelperIDs::appIdentifier) + ".helper", HelperIDs::machService);
    EXPECT_EQ(std::string(HelperIDs::machService) + ".plist", HelperIDs::plistName);
    EXPECT_EQ(KOLVANE_TEAM_ID, HelperIDs::teamID);
    EXPECT_EQ("1", HelperIDs::version);
}

TEST(HelperIDs, ClientRequirementIsExact) {
    const std::string& req = HelperIDs::clientRequirement();
    const std::string head = "anchor apple generic and identifier \"";
    const std::string middle = "\" and certificate leaf[subject.OU] = \"";
    ASSERT_EQ(37u, head.size());
    ASSERT_EQ(38u, middle.size());
    EXPECT_EQ(head + std::string(HelperIDs::appIdentifier) + middle + std::string(HelperIDs::teamID) + "\"",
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
