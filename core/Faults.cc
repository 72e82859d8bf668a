// Faults of the daemon on standard error (see Faults.h).
#include "core/Faults.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "HelperShared/HelperIDs.h"

namespace Helper {

void sayFault(std::string_view what) noexcept {
    static std::mutex mutex;
    static std::string* const last = new std::string;  // outlives the detached threads
    std::lock_guard lock(mutex);
    try {
        if (*last == what) return;
        last->assign(what);
    } catch (...) {
        // No memory for the comparison: the line is said anyway.
    }
    const std::string_view name = HelperShared::HelperIDs::machService;
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(what.size()), what.data());
}

}  // namespace Helper
