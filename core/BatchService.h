// What runs the batches of a user's connections for the core's side of their channels.
#pragma once

#include <optional>
#include <span>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "HelperShared/PrivOp.h"

namespace Helper {

// What the core's side of a channel hands each Run to: the Service, or in tests another.
class BatchService {
public:
    // A batch as the front decoded it: its operations in order, or nullopt for a batch that did
    // not decode (or held none), which is refused whole as unintelligible.
    using Operations = std::optional<std::span<const HelperShared::PrivOp>>;
    // The batch's answer, with the operation that failed in execution (see RunLastReply).
    using Reply = HelperShared::KolvaneHelperProtocol::RunLastReply;
    using ProgressReply = HelperShared::KolvaneHelperProtocol::RunProgressReply;

    virtual ~BatchService() = default;
    // Replies exactly once; `progress` (may be empty) hears of the batch while it executes.
    virtual void run(Operations operations, Reply reply, ProgressReply progress) = 0;
};

}  // namespace Helper
