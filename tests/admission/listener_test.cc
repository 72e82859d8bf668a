// Helper::Listener on its own, against a connection that records what is asked of it:
// the order of admission, and the Service and policy a connection gets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "Transport/Transport.h"
#include "helper/Listener.h"
#include "helper/Service.h"

namespace {

class RecordingConnection final : public Transport::Connection {
public:
    explicit RecordingConnection(uid_t uid) : uid_(uid) {}
    void setCodeSigningRequirement(const std::string& text) override {
        calls.push_back("requirement");
        requirement = text;
    }
    uid_t effectiveUserIdentifier() const override {
        calls.push_back("uid");
        return uid_;
    }
    void setExportedInterface(Transport::Interface exported) override {
        calls.push_back("interface");
        interface = std::move(exported);
    }
    void setExportedObject(std::shared_ptr<HelperShared::KolvaneHelperProtocol> exported) override {
        calls.push_back("object");
        object = std::move(exported);
    }
    void resume() override { calls.push_back("resume"); }

    mutable std::vector<std::string> calls;
    std::string requirement;
    Transport::Interface interface;
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> object;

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

TEST(HelperListener, AdmitsOrdinaryUsersWithARecordAndAHome) {
    struct Row {
        uid_t uid;
        bool admitted;
        std::string home;
    };
    // Sandbox users: alice and bob have homes, 61003 has an empty one, 61009 no record.
    const std::vector<Row> rows = {
        {61001, true, "/home/alice"}, {61002, true, "/home/bob"}, {0, false, ""},
        {61003, false, ""},           {61009, false, ""},
    };
    Transport::Listener listener(listeningSocket());
    Helper::Listener delegate;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uid);
        RecordingConnection connection(row.uid);
        EXPECT_EQ(row.admitted, delegate.shouldAcceptNewConnection(listener, connection));
        // The requirement comes first, for refused connections too.
        EXPECT_EQ(HelperShared::HelperIDs::clientRequirement(), connection.requirement);
        const std::vector<std::string> admittedCalls{"requirement", "uid", "interface", "object", "resume"};
        const std::vector<std::string> refusedCalls{"requirement", "uid"};
        EXPECT_EQ(row.admitted ? admittedCalls : refusedCalls, connection.calls);
        if (!row.admitted) continue;

        EXPECT_EQ(Transport::Interface::kolvaneHelperProtocol().name, connection.interface.name);
        EXPECT_EQ(Transport::Interface::kolvaneHelperProtocol().description,
                  connection.interface.description);
        const auto service = std::dynamic_pointer_cast<Helper::Service>(connection.object);
        ASSERT_TRUE(service);
        EXPECT_EQ(row.home, service->policy().home);
        EXPECT_EQ(row.uid, service->policy().uid);
        EXPECT_EQ(std::vector<std::string>{"/Applications"}, service->policy().applicationsRoots);
        using OwnerFn = std::optional<uint32_t> (*)(const std::string&);
        const OwnerFn* owner = service->policy().ownerOf.target<OwnerFn>();
        ASSERT_NE(nullptr, owner);
        EXPECT_EQ(&HelperShared::HelperPolicy::owner, *owner);
    }
}

TEST(HelperListener, EveryConnectionGetsItsOwnService) {
    Transport::Listener listener(listeningSocket());
    Helper::Listener delegate;
    RecordingConnection first(61001), second(61001);
    ASSERT_TRUE(delegate.shouldAcceptNewConnection(listener, first));
    ASSERT_TRUE(delegate.shouldAcceptNewConnection(listener, second));
    EXPECT_NE(first.object, second.object);
    EXPECT_EQ(1, first.object.use_count());
}

}  // namespace
