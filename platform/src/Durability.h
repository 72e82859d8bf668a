// Making the copy of a move across file systems durable before its source is removed.
#pragma once

#include <cstdint>
#include <string>

#include "Attr.h"
#include "Platform/Fd.h"
#include "Platform/FileOps.h"

namespace Platform::detail {

// The way (fileSystem or ownEntries) to make a copied tree of `entries` entries and `bytes`
// bytes durable, judged by what other programs have waiting to be written.
MoveOptions::Durability durabilityFor(std::uint64_t entries, std::uint64_t bytes);

// Makes a change of the item `item` (an O_PATH descriptor, seen as `st`) durable: an fsync() of
// that very inode, reopened through its descriptor, for a file or a directory; a syncfs() of the
// file system of `dir` (a directory descriptor) for anything else, which is never opened.
// Returns 0 or an errno value.
int syncItem(int item, const struct stat& st, int dir);

// An fsync() of every file and directory below `root` (seen as `attr`), but not of `root`
// itself, by up to `threads` threads. Throws OperationError.
void syncChildren(Fd root, const Attr& attr, unsigned threads, const std::string& context);

}  // namespace Platform::detail
