// Who is served: the one decision on a new connection, from the user id the kernel reported
// for its peer.
#pragma once

#include <sys/types.h>

#include <optional>

#include "HelperShared/ServedUser.h"

namespace Helper {

// The user `uid` with their policy (their home, their ownership, the applications root) and
// primary group, or nullopt for the superuser and for users without a record or home: the
// decision of HelperShared::ServedUser, which kolvanectl --dry-run shares. Made once per
// connection; the hand-over carries it to the user's front and the Service of the connection.
// An admitted connection counts as activity (Idle::touch).
std::optional<HelperShared::ServedUser> admit(uid_t uid);

}  // namespace Helper
