// Staging items of the move across file systems: their names, their creation under a lock
// that marks them as in use, and the removal of those that nothing uses any more.
#pragma once

#include <string>

#include "Attr.h"
#include "Platform/Fd.h"

namespace Platform::detail {

// Creates a staging item for `dstName` in `dstDir`: a directory root-owned 0700 (nobody else
// can reach into it while it is filled), or an empty file 0600. The descriptor returned holds
// the lock that tells every sweep the item is in use. Sets `name`; throws OperationError.
Fd createStaging(int dstDir, const std::string& dstName, bool directory, std::string& name,
                 const std::string& context);

// Removes a staging item that will not be published (`staging` is its open descriptor).
// Returns 0 or the first errno.
int removeStaging(int dstDir, const std::string& name, int staging, const Attr& attr);

// In the hidden folder a source is removed from: the source, until it is confirmed to be as
// copied (a sweep puts it back in view: what was written into it while it was in view, after
// the copy was confirmed, may be in it), and then the same item under its second name (a sweep
// removes it).
inline constexpr const char* kHiddenSourceName = "source";
inline constexpr const char* kConfirmedSourceName = "confirmed";

// Removes the unused staging items in `dir`, and puts back in view each source that a stopped
// move had put out of sight before confirming it: how many were removed, and the first
// failure's errno (0 when none).
struct Swept {
    std::size_t removed = 0;
    int err = 0;
};
Swept sweepStaging(int dir);

}  // namespace Platform::detail
