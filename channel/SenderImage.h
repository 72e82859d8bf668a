// A sender's process image, as the core opens it for the front (Handover.h).
#pragma once

#include <sys/types.h>

#include <functional>

#include "Platform/Fd.h"

namespace Transport {

// A sender's process image, opened by someone allowed to look at it: its executable (for
// reading) and a witness, an open /proc/<pid>/maps of it, taken before the executable, which
// reads nothing once the process has exec'd or ended. Both invalid when refused.
struct SenderImage {
    Platform::Fd executable;
    Platform::Fd witness;
};
// The image of process `pid`; `pidfd` (or -1) proves which process the pid names.
using OpenSenderImage = std::function<SenderImage(pid_t pid, int pidfd)>;

// Whether the process image a witness was opened for still runs: one read of one byte.
bool imageLives(int witness);

}  // namespace Transport
