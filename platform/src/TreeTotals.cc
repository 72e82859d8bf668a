#include "TreeTotals.h"

#include <dirent.h>

#include <string>
#include <string_view>

#include "DepthFirst.h"
#include "Internal.h"
#include "SpaceGuard.h"

namespace Platform::detail {

namespace {

// Counts what a copy of the tree below `dir` will do, for the progress counters.
struct Counter : WalkDefaults {
    using Walk = DepthFirst<Counter>;
    const Attr& root;
    const std::stop_token stop;  // the copy is over: the totals are wanted no more
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::uint64_t allocated = 0;  // st_blocks of files and directories, in bytes

    bool enter(Walk::Level& parent, std::string_view entryName, unsigned char type, Walk::Child& child) {
        if (stop.stop_requested()) return false;
        ++entries;
        const std::string name(entryName);
        if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) return false;
        if (type == DT_DIR) {
            child.fd.reset(retry([&] { return ::openat(parent.fd.get(), name.c_str(), kWalkDirFlags); }));
            if (!child.fd || attrOf(child.fd.get(), child.attr) != 0 || !sameMount(child.attr, root))
                return false;
            allocated += static_cast<std::uint64_t>(child.attr.st.st_blocks) * 512;
            return true;
        }
        Attr attr;
        if (attrAt(parent.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, attr) == 0 &&
            S_ISREG(attr.st.st_mode)) {
            bytes += static_cast<std::uint64_t>(attr.st.st_size);
            allocated += static_cast<std::uint64_t>(attr.st.st_blocks) * 512;
        }
        return false;
    }
    void failed(int, Walk::Level&) {}
};

}  // namespace

std::optional<TreeTotals> countTree(int dir, const Attr& attr, std::stop_token stop) {
    Fd root(retry([&] { return ::openat(dir, ".", kWalkDirFlags); }));
    if (!root) return std::nullopt;
    Counter counter{{}, attr, std::move(stop)};
    Counter::Walk walk(counter);
    walk.run(std::move(root), attr, {}, 0);
    if (counter.stop.stop_requested()) return std::nullopt;
    return TreeTotals{counter.entries, counter.bytes, counter.allocated};
}

void setTotals(Progress* progress, const TreeTotals& below) {
    if (progress == nullptr) return;
    progress->entriesTotal.store(1 + below.entries, std::memory_order_relaxed);
    progress->bytesTotal.store(below.bytes, std::memory_order_relaxed);
}

void countInto(Progress* progress, SpaceGuard& space, int dir, const Attr& attr, std::stop_token stop) {
    const std::optional<TreeTotals> totals = countTree(dir, attr, std::move(stop));
    if (!totals) return;
    space.expectTotal(totals->allocated);
    setTotals(progress, *totals);
}

}  // namespace Platform::detail
