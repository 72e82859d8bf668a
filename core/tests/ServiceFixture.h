// A user's world on scratch file systems, and a Service acting for that user.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "TestSupport.h"
#include "channel/CoreProtocol.h"
#include "core/Service.h"

namespace HelperTest {

using Batch = HelperShared::KolvaneHelperProtocol::Batch;

// A batch in a client's wire form, decoded as a front decodes it, run by `service`.
inline void runBatch(Helper::BatchService& service, const Batch& batch, Helper::BatchService::Reply reply,
                     Helper::BatchService::ProgressReply progress = nullptr) {
    const Helper::CoreProtocol::Run run = Helper::CoreProtocol::runOf(batch, progress != nullptr);
    Helper::BatchService::Operations operations;
    if (run.operations) operations = std::span<const HelperShared::PrivOp>(*run.operations);
    service.run(operations, std::move(reply), std::move(progress));
}

struct Reply {
    Reply() = default;
    Reply(bool ok, std::optional<std::string> text) : success(ok), message(std::move(text)) {}
    bool success = false;
    std::optional<std::string> message;
    bool operator==(const Reply&) const = default;
};
inline Reply kSuccess() { return {true, std::nullopt}; }

inline std::ostream& operator<<(std::ostream& out, const Reply& reply) {
    return out << (reply.success ? "true" : "false") << ", " << reply.message.value_or("(none)");
}

// Layout: <scratch>/Applications (root, stands for /Applications), <scratch>/home (the user's,
// same file system), <scratch>/home/Volume (the user's, another file system) and
// <scratch>/canary (root's, must never change).
class ServiceFixture : public ::testing::Test {
protected:
    explicit ServiceFixture(uid_t uid = TestSupport::kUser, gid_t gid = TestSupport::kUserGroup)
        : uid_(uid), gid_(gid) {
        TestSupport::makeDir(apps());
        TestSupport::makeDir(home(), 0755, uid, gid);
        TestSupport::mountTmpfs(volume(), "size=64m,mode=0755");
        TestSupport::makeDir(volume(), 0755, uid, gid);
        TestSupport::makeDir(canary());
        TestSupport::makeDir(canary() + "/A.app");
        TestSupport::writeFile(canary() + "/A.app/binary", "root's", 04755);
        TestSupport::makeDir(canary() + "/A.app/Contents");
        // A directory of the user's outside the allowed places, holding root's bundle: the
        // policy's ownership test passes for it, so only refusing links keeps it out of reach.
        TestSupport::makeDir(canary() + "/UsersDir", 0755, uid, gid);
        TestSupport::makeDir(canary() + "/UsersDir/A.app");
        TestSupport::writeFile(canary() + "/UsersDir/A.app/binary", "root's", 04755);
        canaryBefore_ = TestSupport::manifest(canary());
    }
    ~ServiceFixture() override {
        EXPECT_EQ(canaryBefore_, TestSupport::manifest(canary())) << "the canary changed";
    }

    std::string apps() const { return scratch / "Applications"; }
    std::string home() const { return scratch / "home"; }
    std::string volume() const { return scratch / "home/Volume"; }
    std::string canary() const { return scratch / "canary"; }

    HelperShared::HelperPolicy policy() const { return {home(), uid_, {apps()}}; }

    // Runs a batch and checks that the reply came exactly once.
    Reply run(Helper::BatchService& service, const Batch& batch) {
        int replies = 0;
        Reply reply;
        runBatch(service, batch,
                 [&](bool success, std::optional<std::string> message, std::optional<std::size_t>) {
                     ++replies;
                     reply = {success, std::move(message)};
                 });
        EXPECT_EQ(1, replies);
        return reply;
    }
    Reply run(const Batch& batch) {
        Helper::Service service(policy(), gid_);
        return run(service, batch);
    }

    // A small bundle owned by the user.
    void makeBundle(const std::string& path, uid_t uid, gid_t gid) const {
        TestSupport::makeDir(path, 0755, uid, gid);
        TestSupport::makeDir(path + "/Contents", 0755, uid, gid);
        TestSupport::writeFile(path + "/Contents/Info.plist", "<plist/>", 0644, uid, gid);
    }
    void makeBundle(const std::string& path) const { makeBundle(path, uid_, gid_); }

    TestSupport::Scratch scratch;
    const uid_t uid_;
    const gid_t gid_;

private:
    TestSupport::Manifest canaryBefore_;
};

}  // namespace HelperTest
