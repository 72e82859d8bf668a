// Helper::Listener on its own: who is admitted, and what an admitted connection serves: the
// helper's interface, under the client requirement, with a Service bound to its user's policy.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "Transport/Transport.h"
#include "helper/Listener.h"

namespace {

// What the listener leaves on a connection.
class FakeConnection final : public Transport::Connection {
public:
    explicit FakeConnection(uid_t uid) : uid_(uid) {}
    void setCodeSigningRequirement(const std::string& text) override { requirement = text; }
    uid_t effectiveUserIdentifier() const override { return uid_; }
    void setExportedInterface(Transport::Interface exported) override { interface = std::move(exported); }
    void setExportedObject(std::shared_ptr<HelperShared::KolvaneHelperProtocol> exported) override {
        object = std::move(exported);
    }
    void resume() override { resumed = true; }

    std::optional<std::string> requirement;
    Transport::Interface interface;
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> object;
    bool resumed = false;

private:
    uid_t uid_;
};

Platform::Fd listeningSocket() {
    Platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;  // autobind to an abstract name
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t));
    ::listen(fd.get(), 1);
    return fd;
}

// The answer of `object` to a batch of one operation.
std::optional<std::string> refusalOf(HelperShared::KolvaneHelperProtocol& object,
                                     const std::vector<std::string>& operation) {
    std::optional<std::string> message = "(no reply)";
    object.run({operation}, [&](bool success, std::optional<std::string> text) {
        message = success ? std::nullopt : std::move(text);
    });
    return message;
}

TEST(HelperListener, AdmitsOrdinaryUsersWithARecordAndAHome) {
    struct Row {
        uid_t uid;
        bool admitted;
    };
    // Sandbox users: alice and bob have homes, 61003 has an empty one, 61009 no record.
    const std::vector<Row> rows = {{61001, true}, {61002, true}, {0, false}, {61003, false}, {61009, false}};
    Transport::Listener listener(listeningSocket());
    Helper::Listener delegate;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uid);
        FakeConnection connection(row.uid);
        EXPECT_EQ(row.admitted, delegate.shouldAcceptNewConnection(listener, connection));
        EXPECT_EQ(row.admitted, connection.resumed);
        EXPECT_EQ(row.admitted, connection.object != nullptr);
        if (!row.admitted) continue;
        EXPECT_EQ(HelperShared::HelperIDs::clientRequirement(), connection.requirement);
        EXPECT_EQ(Transport::Interface::kolvaneHelperProtocol().name, connection.interface.name);
        EXPECT_EQ(Transport::Interface::kolvaneHelperProtocol().description,
                  connection.interface.description);
    }
}

// Each connection's Service judges by the policy of that connection's user: their home, their
// ownership of it, and the applications root. (The bundles do not exist: a request the policy
// lets through fails when it is executed instead.)
TEST(HelperListener, EachConnectionServesItsOwnUsersPolicy) {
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
    Transport::Listener listener(listeningSocket());
    Helper::Listener delegate;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.uid) + " " + row.bundle);
        FakeConnection connection(row.uid);
        ASSERT_TRUE(delegate.shouldAcceptNewConnection(listener, connection));
        const std::optional<std::string> refusal = refusalOf(*connection.object, {"touch", row.bundle});
        ASSERT_TRUE(refusal);
        EXPECT_EQ(row.allowed ? "touch " + row.bundle + ": No such file or directory" : outside + row.bundle,
                  *refusal);
    }
}

}  // namespace
