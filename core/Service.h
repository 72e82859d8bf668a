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
#include "core/Idle.h"

namespace Helper {

class Service final : public HelperShared::KolvaneHelperProtocol {
public:
    // Runs batches by `policy`; a chown gives bundles to its user and to `group`.
    Service(HelperShared::HelperPolicy policy, gid_t group);

    // Records activity, decodes and checks the whole batch, then executes it in order;
    // replies exactly once.
    void run(Batch batch, RunReply reply) override;
    // The same, and while the batch executes `progress` hears of the operation in progress
    // and its counts (see ProgressReporter for how often); the reply names the operation that
    // failed in execution.
    void runWithProgress(Batch batch, RunLastReply reply, RunProgressReply progress) override;
    // Replies with the protocol version; records no activity.
    void version(VersionReply reply) override;

private:
    // Why a batch failed: the reply's message, and the operation that failed in execution.
    struct Failure {
        std::string message;
        std::optional<std::size_t> operation;  // nullopt: refused before anything ran
    };
    // Records activity, runs the batch and answers it once.
    void serve(const Batch& batch, RunProgressReply progress, const RunLastReply& reply);
    // Decodes, checks and executes, keeping `active` told how many operations are left;
    // nullopt on success.
    std::optional<Failure> runBatch(const Batch& batch, RunProgressReply progress, Idle::Batch& active) const;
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
