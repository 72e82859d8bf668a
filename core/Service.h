// The object exported on each admitted connection: runs batches for one user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "HelperShared/HelperPolicy.h"
#include "HelperShared/KolvaneHelperProtocol.h"
#include "HelperShared/PrivOp.h"
#include "Platform/FileOps.h"

namespace Helper {

class Service final : public HelperShared::KolvaneHelperProtocol {
public:
    // Runs batches by `policy`; a chown gives bundles to its user and to `group`.
    Service(HelperShared::HelperPolicy policy, gid_t group);

    // Records activity, decodes and checks the whole batch, then executes it in order;
    // replies exactly once.
    void run(Batch batch, RunReply reply) override;
    // The same, and while the batch executes `progress` hears of the operation in progress
    // and its counts (see ProgressReporter for how often).
    void runWithProgress(Batch batch, RunReply reply, RunProgressReply progress) override;
    // Replies with the protocol version; records no activity.
    void version(VersionReply reply) override;

private:
    // Decodes, checks and executes; nullopt on success, otherwise the reply's message.
    std::optional<std::string> runBatch(const Batch& batch, RunProgressReply progress) const;
    // `counters`: kept up to date by the file operation, or nullptr.
    void execute(const HelperShared::PrivOp& op, Platform::Progress* counters) const;
    // Gives the item at `path` and everything below it to the policy's user.
    void chownTree(const std::string& path, Platform::Progress* counters) const;
    // The policy's check of `op`, asked again on the directories pinned for executing it.
    Platform::Recheck recheckFor(const HelperShared::PrivOp& op) const;

    const HelperShared::HelperPolicy policy_;
    const gid_t group_;
};

}  // namespace Helper
