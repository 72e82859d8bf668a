// The core's service: checks every batch against its user's policy before anything runs, then
// executes it, for the channels of that user's connections.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "HelperShared/HelperPolicy.h"
#include "HelperShared/KolvaneHelperProtocol.h"
#include "HelperShared/PrivOp.h"
#include "Platform/FileOps.h"
#include "core/BatchService.h"
#include "core/Idle.h"

namespace Helper {

// Runs batches for one user.
class Service final : public BatchService {
public:
    // Runs batches by `policy`; a chown gives bundles to its user and to `group`.
    Service(HelperShared::HelperPolicy policy, gid_t group);

    // Records activity, checks the whole batch, then executes it in order; replies exactly
    // once, naming the operation that failed in execution. While the batch executes
    // `progress` hears of the operation in progress and its counts (see ProgressReporter for
    // how often).
    void run(Operations operations, Reply reply, ProgressReply progress) override;

private:
    // Why a batch failed: the reply's message, and the operation that failed in execution.
    struct Failure {
        std::string message;
        std::optional<std::size_t> operation;  // nullopt: refused before anything ran
    };
    // Checks and executes, keeping `active` told how many operations are left; nullopt on
    // success.
    std::optional<Failure> runBatch(Operations operations, ProgressReply progress, Idle::Batch& active) const;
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
