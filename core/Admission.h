// Who is served: the one decision on a new connection, from the user id the kernel reported
// for its peer.
#pragma once

#include <sys/types.h>

#include <memory>

#include "HelperShared/KolvaneHelperProtocol.h"

namespace Helper {

// A Service bound to the policy of `uid` (its home, its ownership, the applications root) and
// giving bundles to its primary group, or null for the superuser and for users without a
// record or home: the decision of HelperShared::ServedUser, which kolvanectl --dry-run shares.
// An admitted connection counts as activity (Idle::touch).
std::shared_ptr<HelperShared::KolvaneHelperProtocol> admit(uid_t uid);

}  // namespace Helper
