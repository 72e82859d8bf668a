// What the helper's service unit keeps read-only for it, so that a dry run can tell, as the
// helper itself does before copying, that an item could not be moved out of a folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HelperShared {

// The folders the service unit keeps read-only (ProtectSystem=full and ReadOnlyPaths=).
const std::vector<std::string_view>& readOnlyForHelper();

// Why the helper could not remove an entry from the folder at the absolute, clean path
// `folder` (on a read-only file system here, or kept read-only by the unit), or nullopt.
std::optional<std::string> whyUnchangeableForHelper(const std::string& folder);

}  // namespace HelperShared
