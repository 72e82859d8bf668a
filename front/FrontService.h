// The object a front exports on each of its connections: Version is answered here (it records
// no activity), and every Run goes to the core over the connection's channel as the binary
// record of CoreProtocol.h; the core's answer is relayed: its progress reports while the batch
// runs, then its outcome. The front decodes the client's batch; the core judges it.
#pragma once

#include <sys/types.h>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "channel/Handover.h"

namespace Helper {

class FrontService final : public HelperShared::KolvaneHelperProtocol {
public:
    // `channel`: the front's end of the connection's channel, open while this object is used;
    // one call at a time (the connection delivers them so).
    explicit FrontService(int channel) : channel_(channel) {}

    // Throws Transport::CoreEnded when the core's end of the channel closed, std::runtime_error
    // when the channel fails or the core answers out of turn: the connection then ends without
    // a reply, as it does when the daemon cannot answer.
    void run(Batch batch, RunReply reply) override;
    void runWithProgress(Batch batch, RunLastReply reply, RunProgressReply progress) override;
    void version(VersionReply reply) override;

private:
    const int channel_;
};

// The front's other two requests on a connection's channel, answered by the core.
// The image of a sender (see Transport::SenderImage): asked for with its pidfd (or -1); both
// invalid when the core refuses, the channel fails or the answer is malformed.
Transport::SenderImage askForSenderImage(int channel, pid_t pid, int pidfd);
// Whether the core moved the connection to the admitted budget.
bool askForPromotion(int channel);

}  // namespace Helper
