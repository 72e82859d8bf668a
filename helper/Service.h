// The object exported on each admitted connection: runs batches for one user.
#pragma once

#include <string>

#include "HelperShared/HelperPolicy.h"
#include "HelperShared/KolvaneHelperProtocol.h"

namespace Helper {

class Service final : public HelperShared::KolvaneHelperProtocol {
public:
    explicit Service(HelperShared::HelperPolicy policy);

    // Records activity, decodes and checks the whole batch, then executes it in order;
    // replies exactly once.
    void run(Batch batch, RunReply reply) override;
    // Replies with the protocol version; records no activity.
    void version(VersionReply reply) override;

    // Gives the item at `path` and everything below it to the policy's user.
    // Throws std::system_error(EPERM) when the item itself cannot be changed.
    void chownTree(const std::string& path) const;

    const HelperShared::HelperPolicy& policy() const { return policy_; }

private:
    const HelperShared::HelperPolicy policy_;
};

}  // namespace Helper
