// The daemon's unprivileged front: the process that parses what one user's clients send (the
// framing, JSON and Varlink of their messages, each chunk's credentials, the code signature of
// each sender's executable) and asks the core, over each connection's channel, only for what
// CoreProtocol.h names. The core starts one per user, as `<daemon> --front UID GID` with the
// front's end of a control socket as descriptor kControlDescriptor, and hands it that user's
// connections over it, each with its channel.
#pragma once

#include <sys/types.h>

#include "channel/Handover.h"

namespace Helper::Front {

// Confines the calling process to user `uid` and group `gid` (FrontSandbox), bound to end with
// the core that made `control` (its parent: otherwise it ends at once), then serves every
// connection that arrives on `control` (one byte, with the client's socket and the channel
// passed along) until the core closes it; then waits for the replies under way (up to
// Transport::kSendTimeout) and ends the process. Anything else on `control` ends it at once.
[[noreturn]] void run(int control, uid_t uid, gid_t gid);

}  // namespace Helper::Front
