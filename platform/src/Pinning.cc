// The first step of every operation: its operands pinned (PinnedParents), the policy asked
// again on what was pinned, and what a stopped move left in those places swept.

#include <fcntl.h>
#include <unistd.h>

#include "Internal.h"
#include "Platform/FileOps.h"
#include "Staging.h"

namespace Platform::detail {

void pinForOperation(PinnedParents& pinned, const std::vector<std::string>& paths, const Recheck& recheck,
                     const std::string& context) {
    for (const std::string& path : paths) {
        if (const int err = pinned.pin(path); err != 0) {
            if (err == ELOOP) fail(err, context, "a symbolic link in the path of " + path);
            fail(err, context);
        }
    }
    if (std::optional<std::string> refusal = recheck(pinned))
        throw OperationError(EPERM, std::move(*refusal));
    // What a stopped move left in these places goes now, at the first request that touches one
    // (a move that is running holds its items' locks, and keeps them).
    int swept = -1;
    for (const std::string& path : paths) {
        const int dir = pinned.dirFd(path);
        if (dir == swept) continue;
        (void)sweepStaging(dir);  // best effort: what stays goes at a later request
        swept = dir;
    }
    reached(testing::Moment::afterRecheck, nameOf(paths.front()));
}

}  // namespace Platform::detail
