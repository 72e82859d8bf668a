// What a move across file systems checks before it copies, besides the room (SpaceGuard): that
// the source can be removed once the copy is published.
#pragma once

#include <string>

namespace Platform::detail {

// Fails (before anything is copied) unless the daemon could remove the source's entry from the
// directory `srcDir` afterwards: that directory's mount must not be read-only, and the
// directory must be writable for the daemon.
void checkSourceRemovable(int srcDir, const std::string& context);

}  // namespace Platform::detail
