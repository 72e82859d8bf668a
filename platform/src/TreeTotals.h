// What the tree a move across file systems copies holds, counted before or beside the copy for
// its progress and its room on the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "Attr.h"
#include "Platform/Progress.h"

namespace Platform::detail {

class SpaceGuard;

// What the tree below a directory holds: its entries, the bytes of its files, and what its files
// and directories take on disk (st_blocks).
struct TreeTotals {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::uint64_t allocated = 0;
};
// Counts the tree below the directory `dir` (seen as `attr`), on its mount; nullopt when `stop`
// is requested first or `dir` cannot be read.
std::optional<TreeTotals> countTree(int dir, const Attr& attr, std::stop_token stop = {});
// The totals of the bundle whose tree below its root holds `below`, into `progress` (if any).
void setTotals(Progress* progress, const TreeTotals& below);
// Counts the entries and bytes below the directory `dir` (seen as `attr`) into the totals of
// `progress` (if any), and their allocated size into `space`, unless `stop` is requested first.
void countInto(Progress* progress, SpaceGuard& space, int dir, const Attr& attr, std::stop_token stop);

}  // namespace Platform::detail
