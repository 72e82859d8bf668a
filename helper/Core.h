// The privileged core's side of one client connection: the one place that executes what a
// front asks. The core reads the connection's user id from the kernel itself (SO_PEERCRED at
// accept) and admits the connection (Helper::admit) before any front sees it; from then on
// it takes from the front, over the connection's own channel, only the binary records of
// CoreProtocol.h, and judges each by that user's policy (the Service re-checks every batch),
// never by anything the front says about whom it acts for.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "Platform/Fd.h"

namespace Helper {

class CoreConnection {
public:
    // The connection's budget moves to the admitted one; false when it is full.
    using Promote = std::function<bool()>;

    // `channel`: the core's end of the connection's SOCK_SEQPACKET channel; `uid`: the peer's
    // effective user id as the kernel reported it; `service`: the object admitted for it.
    CoreConnection(Platform::Fd channel, uid_t uid,
                   std::shared_ptr<HelperShared::KolvaneHelperProtocol> service, Promote promote);

    // Serves the front's requests until it closes the channel (true) or sends anything that is
    // not a well-formed request (false: the caller ends that front). Nothing of a malformed
    // request is executed.
    bool serve();

private:
    // False: malformed.
    bool run(bool progress, HelperShared::KolvaneHelperProtocol::Batch batch);
    bool openExecutable(pid_t pid, const Platform::Fd& pidfd);
    bool send(const std::string& record, int fd = -1) const;

    Platform::Fd channel_;
    const uid_t uid_;
    const std::shared_ptr<HelperShared::KolvaneHelperProtocol> service_;
    const Promote promote_;
};

// The executable of process `pid`, opened for reading, only when that process runs with the
// effective user id `uid`, in the core's own user namespace, and its executable file is one
// `uid` may read anyway (readable by others, or its own and readable by its owner). `pidfd`
// (or, when invalid, one opened here, which trusts the pid as of this call) proves that the
// pid named that process throughout. Invalid otherwise.
Platform::Fd executableOf(pid_t pid, int pidfd, uid_t uid);

}  // namespace Helper
