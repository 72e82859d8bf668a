// What tests and benchmarks of the platform may ask of it beyond its product interface: this
// folder is on their include path only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "Platform/FileOps.h"

namespace Platform::testing {

// move(), except that the copy across file systems is never made durable (neither its entries
// nor its name): only for measuring what durability costs.
void moveNotDurable(const std::string& source, const std::string& destination, const Recheck& recheck,
                    const MoveOptions& options = {});

// chownTree(), except that all threads share the process's descriptor table and hand
// directories over as descriptors, where each helper thread of chownTree() works in a table of
// its own (directories handed between threads by their path below the root, reopened and
// checked to be the same directory): only for measuring what the tables of their own give.
void chownTreeSharingTable(const std::string& path, uid_t uid, gid_t gid, const Recheck& recheck,
                           const ChownOptions& options = {});

// Resolves paths by the component-by-component walk instead of openat2 (its fallback).
void useComponentWalk(bool on);

// Moments between a check and the action it guards, where a test can change the tree.
enum class Moment {
    afterRecheck,         // any operation: its operands were pinned and checked again; it acts next
    beforeRename,         // move: the source was examined; the rename comes next
    afterRename,          // move on one file system: renamed; the check of what arrived is next
    beforeCopy,           // move across file systems: the source is opened and checked again next
    afterStaging,         // move across file systems: the staging item `name` was made; the copy is next
    beforeFileData,       // move across file systems: the copy of the file `name` (below the bundle)
                          // was made; its data is copied next
    beforePublish,        // move across file systems: copied; the staged item is published next
    beforeSourceRemoval,  // move across file systems: published and durable; the source goes next
    sourceHidden,         // move across file systems: the source is in its hidden folder, durably;
                          // it is confirmed to be as copied next
    copiedEntry,          // copy of a tree: the entry `name` (not a directory) was copied (a
                          // large file's data may still be on its way)
    chownEntry,           // chown walk: the entry `name` was read; it is opened next
    removalEntry,         // removal of a tree: the entry `name` was read; it is opened or unlinked next
};
using Hook = std::function<void(Moment, std::string_view name)>;
// Calls `hook` (from the thread that is working) at each moment; an empty one removes it.
// Not to be changed while an operation runs.
void setHook(Hook hook);

}  // namespace Platform::testing
