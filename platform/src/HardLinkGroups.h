// The hard links inside a bundle that a move across file systems copies.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Platform/Fd.h"

namespace Platform::detail {

// The hard-link groups of a copy: a file of several names inside the bundle is copied once and
// its other names linked to that copy, so it stays one inode with several names; a file with
// names outside the bundle is found at the end. Each file is counted by its identity over the
// whole copy, each of its names (its directory's identity and the name) once, however often it
// is met. Thread-safe; failures throw OperationError.
class HardLinkGroups {
public:
    // Files with names still to be met (each holds a descriptor of its copy until they are).
    static constexpr std::size_t kMaxOpenLinkGroups = 4096;

    explicit HardLinkGroups(const std::string& context) : context_(context) {}

    // Links `name` in `dstDir` to the copy already made of the file `st` describes; false when
    // none has been made yet.
    bool linkToEarlierCopy(int dstDir, const std::string& name, const struct stat& st, std::uint64_t nameKey,
                           const std::string& rel);

    // The first copy of a file of several names, met under the name `nameKey`.
    void remember(const Fd& copy, const struct stat& st, std::string rel, std::uint64_t nameKey);

    // A file with names outside the bundle would arrive as a file of its own, which the chown
    // that follows the move hands over: unless it is `user`'s already, the move is refused.
    void checkAllInside(std::optional<uid_t> user);

private:
    struct Group {
        Fd copy;  // the first copy's descriptor, to link the other names to
        nlink_t links;
        uid_t owner;
        std::string rel;
        std::unordered_set<std::uint64_t> names;  // the names met
    };
    using Identity = std::pair<dev_t, ino_t>;
    struct IdentityHash {
        std::size_t operator()(const Identity& id) const {
            return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.first) * 0x9e3779b97f4a7c15ULL ^
                                              id.second);
        }
    };

    const std::string& context_;
    std::mutex mutex_;
    std::unordered_map<Identity, Group, IdentityHash> groups_;  // names still to be met, guarded
};

}  // namespace Platform::detail
