// Helper::admit on its own: who is served, and what an admitted connection serves: a Service
// bound to its user's policy and group.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Admission.h"
#include "core/Service.h"

namespace {

// The answer of `service` to a batch of one operation.
std::optional<std::string> refusalOf(Helper::Service& service, const HelperShared::PrivOp& operation) {
    std::optional<std::string> message = "(no reply)";
    service.run(
        std::span<const HelperShared::PrivOp>(&operation, 1),
        [&](bool success, std::optional<std::string> text, std::optional<std::size_t>) {
            message = success ? std::nullopt : std::move(text);
        },
        nullptr);
    return message;
}

TEST(HelperAdmission, ServesOrdinaryUsersWithARecordAndAHome) {
    struct Row {
        uid_t uid;
        bool admitted;
    };
    // Sandbox users: alice and bob have homes, 61003 has an empty one, 61009 no record.
    const std::vector<Row> rows = {{61001, true}, {61002, true}, {0, false}, {61003, false}, {61009, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uid);
        const std::optional<HelperShared::ServedUser> served = Helper::admit(row.uid);
        EXPECT_EQ(row.admitted, served.has_value());
        if (served) {
            EXPECT_EQ(row.uid, served->record.uid);
        }
    }
}

// Each connection's Service judges by the policy of that connection's user: their home, their
// ownership of it, and the applications root. (The bundles do not exist: a request the policy
// lets through fails when it is executed instead.)
TEST(HelperAdmission, EachConnectionServesItsOwnUsersPolicy) {
    const std::string outside = "位置不在允许范围：";
    struct Row {
        uid_t uid;
        std::string bundle;
        bool allowed;
    };
    const std::vector<Row> rows = {
        {61001, "/home/alice/Absent.app", true},   {61001, "/home/bob/Absent.app", false},
        {61002, "/home/bob/Absent.app", true},     {61002, "/home/alice/Absent.app", false},
        {61001, "/Applications/Absent.app", true}, {61001, "/var/folders/zz/T/Absent.app", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.uid) + " " + row.bundle);
        const std::optional<HelperShared::ServedUser> served = Helper::admit(row.uid);
        ASSERT_TRUE(served);
        Helper::Service service(served->policy, served->record.group);
        const std::optional<std::string> refusal =
            refusalOf(service, HelperShared::PrivOp::touch(row.bundle));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(row.allowed ? "touch " + row.bundle + ": No such file or directory" : outside + row.bundle,
                  *refusal);
    }
}

}  // namespace
