// What an operation acts on, opened before the policy is checked again on it (Platform/FileOps.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Fd.h"

namespace Platform {

// The parent directories of one operation's operands, opened without following any link, and
// the operands themselves as they were then (O_PATH, not following a final link), so that
// what is checked is what is acted on.
class PinnedParents {
public:
    // Opens the parent of `path` (the text before its last "/", or "/"), then the item at
    // `path` inside it if there is one. Returns 0 or an errno (of the parent; an item that
    // cannot be opened is simply not pinned).
    int pin(const std::string& path);
    // Owner of the pinned item at `path`, or else of the pinned directory whose path is
    // `path`; nullopt when neither was pinned.
    std::optional<uint32_t> ownerOf(const std::string& path) const;
    // Whether the pinned item at `path` is itself a symbolic link; false when not pinned.
    bool isSymlink(const std::string& path) const;
    // Whether `path` exists (a final link followed), looked up in its pinned parent; false
    // when that parent was not pinned.
    bool exists(const std::string& path) const;
    // Descriptor of the pinned parent of `path`, or -1.
    int dirFd(const std::string& path) const;
    // O_PATH descriptor of the pinned item at `path`, or -1 when it was not there.
    int itemFd(const std::string& path) const;
    // fstat of the pinned item at `path` taken when it was pinned. Returns 0, or the errno of
    // opening it (ENOENT when it did not exist).
    int itemStat(const std::string& path, struct stat& out) const;

private:
    struct Pinned {
        std::string path;  // the operand
        std::string dir;   // its parent
        Fd fd;             // the parent
        struct stat st;
        Fd item;  // the operand itself, or none
        struct stat itemSt;
        int itemError;  // 0 when `item` is open
    };
    const Pinned* find(const std::string& dir) const;
    const Pinned* findItem(const std::string& path) const;
    std::vector<Pinned> pinned_;
};

}  // namespace Platform
