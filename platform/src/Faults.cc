// Faults of the daemon's processes on standard error (see Faults.h).
#include "Platform/Faults.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace Platform {

void sayFault(std::string_view who, std::string_view what) noexcept {
    static std::mutex mutex;
    static std::string* const last = new std::string;  // outlives the detached threads
    std::lock_guard lock(mutex);
    try {
        if (last->size() == who.size() + 2 + what.size() && last->starts_with(who) && last->ends_with(what))
            return;
        last->assign(who).append(": ").append(what);
    } catch (...) {
        // No memory for the comparison: the line is said anyway.
        last->clear();
    }
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(who.size()), who.data(),
                 static_cast<int>(what.size()), what.data());
}

}  // namespace Platform
