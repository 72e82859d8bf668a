// The core's faults on standard error (see Faults.h).
#include "core/Faults.h"

#include "HelperShared/HelperIDs.h"
#include "Platform/Faults.h"

namespace Helper {

void sayFault(std::string_view what) noexcept {
    Platform::sayFault(HelperShared::HelperIDs::machService, what);
}

}  // namespace Helper
