// The privileged core's side of one client connection: the one place that executes what a
// front asks. The core reads the connection's user id from the kernel itself (SO_PEERCRED at
// accept) and admits the connection (Helper::admit) before any front sees it; from then on
// it takes from the front, over the connection's own channel, only the binary records of
// CoreProtocol.h, and judges each by that user's policy (the Service re-checks every batch),
// never by anything the front says about whom it acts for.
//
// Errors in the core: a batch's failure is its answer (the Service replies, never throws to its
// caller); a front that sends anything malformed is ended (serve() returns false and its keeper
// ends it) and a connection that cannot be handed over is closed, each said once on standard
// error as a fault of the daemon (Faults.h); start-up failures end the process with a line on
// standard error. Nothing is said per request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Fd.h"
#include "channel/Channel.h"
#include "channel/CoreProtocol.h"
#include "channel/Handover.h"
#include "core/BatchService.h"

namespace Helper {

class CoreConnection {
public:
    // The connection's budget moves to the admitted one; false when it is full.
    using Promote = std::function<bool()>;

    // `channel`: the core's end of the connection's SOCK_SEQPACKET channel; `uid`: the peer's
    // effective user id as the kernel reported it; `service`: the object admitted for it.
    CoreConnection(Platform::Fd channel, uid_t uid, std::shared_ptr<BatchService> service, Promote promote);

    // The same for a connection counted in the listener's budgets: a Promote moves `place`,
    // a Run before it is malformed, each Run is a request of it, and the connection ends when
    // its front has not promoted it within three times Transport::kVerificationDeadline (the
    // front's own limit is that deadline).
    CoreConnection(Platform::Fd channel, uid_t uid, std::shared_ptr<BatchService> service,
                   std::unique_ptr<Transport::ConnectionPlace> place);

    // Serves the front's requests until it closes the channel, the connection's place is lost
    // or its deadline passes (true), or it sends anything that is not a well-formed request
    // (false: the caller ends that front). Nothing of a malformed request is executed.
    bool serve();

private:
    // False: the deadline passed or the channel failed.
    bool awaitRecord(std::chrono::steady_clock::time_point verifyBy) const;
    // False: malformed.
    bool run(const CoreProtocol::Run& run);
    bool openExecutable(pid_t pid, const Platform::Fd& pidfd);
    Platform::Fd socket_;
    const Channel channel_{socket_.get()};
    const uid_t uid_;
    const std::shared_ptr<BatchService> service_;
    const Promote promote_;
    const std::unique_ptr<Transport::ConnectionPlace> place_;  // null: not counted
};

// What the core hands a front for a sender: its executable, to verify the signature on, and a
// witness of the process image that runs it (see Transport::SenderImage), so that the front can
// tell for each later message whether that process still runs the image verified, without
// asking the core again. The witness is /proc/<pid>/maps opened by the core before the
// executable: the kernel binds it to the process's memory at open, and once the process execs
// or ends a read of it returns nothing, whoever reads it. It shows the front the layout of the
// process's memory, nothing of its contents.
using Transport::imageLives;
using Transport::SenderImage;

// The executable of process `pid`, and its witness, only when that process runs with the
// effective user id `uid`, in the core's own user namespace, and its executable file is one
// `uid` may read anyway (readable by others, or its own and readable by its owner). `pidfd`
// (or, when invalid, one opened here, which trusts the pid as of this call) proves that the
// pid named that process throughout. Both invalid otherwise.
SenderImage executableOf(pid_t pid, int pidfd, uid_t uid);

}  // namespace Helper
