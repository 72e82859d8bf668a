/*
 * Checks who may be served and with what policy, first from hand-made user records and then
 * against the machine's real user database. The decision yields either a refusal reason or a
 * served user carrying both policy and record.
 */
#include "HelperShared/ServedUser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace HelperShared {
namespace {

using NotServed = ServedUser::NotServed;

TEST(ServedUser, RefusesRootAndUsersWithoutRecordOrHome) {
    // The uid and group differ on purpose, so mistaking one for the other shows up in the group
    // check below.
    const UserRecord alice{"alice", 1000, 1001, "/home/alice"};
    const struct {
        std::uint32_t uid;
        std::optional<UserRecord> record;
        std::optional<NotServed> expected;  // nullopt: served
    } rows[] = {
        {0, UserRecord{"root", 0, 0, "/root"}, NotServed::Root},
        {0, std::nullopt, NotServed::Root},
        {1000, std::nullopt, NotServed::NoRecord},
        {1000, UserRecord{"bob", 1002, 1002, "/home/bob"}, NotServed::NoRecord},  // not its record
        {1000, UserRecord{"alice", 1000, 1001, ""}, NotServed::NoHome},
        {1000, alice, std::nullopt},
    };
    // Root is refused with or without a record, so that reason takes precedence over a missing
    // one.
    for (const auto& row : rows) {
        const auto decision = ServedUser::decide(row.uid, row.record);
        if (row.expected) {
            // Asserting the alternative first matters because std::get throws on the wrong one; a
            // failure here ends the test, leaving later rows unchecked.
            ASSERT_TRUE(std::holds_alternative<NotServed>(decision)) << row.uid;
            EXPECT_EQ(*row.expected, std::get<NotServed>(decision)) << row.uid;
        } else {
            ASSERT_TRUE(std::holds_alternative<ServedUser>(decision)) << row.uid;
        }
    }
    // The policy of a served user: its own uid and home, the one applications root; the
    // record keeps the primary group a chown gives.
    const ServedUser served = std::get<ServedUser>(ServedUser::decide(1000, alice));
    EXPECT_EQ(1000u, served.policy.uid);
    EXPECT_EQ("/home/alice", served.policy.home);
    EXPECT_EQ(std::vector<std::string>{"/Applications"}, served.policy.applicationsRoots);
    EXPECT_EQ(1001u, served.record.group);
    // An empty result means the policy raises no objection to this path under its root.
    EXPECT_EQ(std::nullopt, served.policy.check(PrivOp::touch("/Applications/A.app")));
    // Root is refused without asking the user database.
    EXPECT_EQ(NotServed::Root, std::get<NotServed>(ServedUser::of(0)));
}

// Relies on the host having a root account with group 0 and lacking the two absent entries looked
// up at the end.
TEST(UserRecord, ReadsTheUserDatabase) {
    const std::optional<UserRecord> root = UserRecord::ofUid(0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ("root", root->name);
    EXPECT_EQ(0u, root->group);
    EXPECT_FALSE(root->home.empty());
    const std::optional<UserRecord> named = UserRecord::ofName("root");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(0u, named->uid);
    EXPECT_EQ(std::nullopt, UserRecord::ofName("kolvane-no-such-user"));
    // This uid fits in 32 unsigned bits but exceeds the signed maximum, 2147483647.
    EXPECT_EQ(std::nullopt, UserRecord::ofUid(4000000000u));
}

}  // namespace
}  // namespace HelperShared
