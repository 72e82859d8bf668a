// The front's connection layer over a Unix stream socket: connections, handed over by the core,
// that deliver calls to the exported object one at a time, in order, on the connection's own
// thread, each request's senders checked by the sender gate.
//
// Errors in the front: what a client sent wrong is answered to that client (an error reply) or
// ends its connection; a channel to the core that fails, or a fault inside the exported object,
// throws and ends that connection only; a front that cannot confine itself or gets a malformed
// hand-over says so on standard error and ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "Platform/Fd.h"
#include "channel/Handover.h"
#include "front/Interface.h"

namespace CodeSign {
class Requirement;
}

namespace Transport {

// Serves connections that another process accepted, admitted and handed over, each on a
// thread of its own. Every request's sender must satisfy the code-signing requirement given
// (parsed here, once; one that does not parse admits no request): a sender that fails gets
// PermissionDenied and the connection closes. A Run is delivered only if every byte of it was
// queued after its sender had been verified: a client first makes another call (Version) and
// waits for its reply.
class HandedOverConnections {
public:
    explicit HandedOverConnections(std::string_view requirement);
    // Serves `connection` of the peer `uid` on a new thread until it ends; `place` is asked as
    // a listener's place would be, and `openImage` opens the image of each new sender. Throws
    // std::system_error when no thread can be created.
    void serve(Platform::Fd connection, uid_t uid, std::unique_ptr<ConnectionPlace> place,
               std::shared_ptr<HelperShared::KolvaneHelperProtocol> object, OpenSenderImage openImage) const;

private:
    std::shared_ptr<const CodeSign::Requirement> requirement_;  // null: nothing is admitted
    std::shared_ptr<const Interface> interface_;
};

}  // namespace Transport
