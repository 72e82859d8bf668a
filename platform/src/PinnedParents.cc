// Pinning the operands of an operation: their parents opened without following a link, and
// the items themselves as they were then, so that what the policy checks is what is acted on.

#include "Platform/PinnedParents.h"

#include <fcntl.h>

#include "Internal.h"

namespace Platform {

int PinnedParents::pin(const std::string& path) {
    Pinned entry{path, detail::parentOf(path), Fd(), {}, Fd(), {}, ENOENT};
    if (const int err = detail::openDirectory(entry.dir, entry.fd); err != 0) return err;
    if (::fstat(entry.fd.get(), &entry.st) != 0) return errno;
    // The item as it is now: the re-check judges this inode, and the operation acts on it
    // (or makes sure that what it moved is this one).
    const std::string name = detail::nameOf(path);
    entry.item.reset(detail::retry(
        [&] { return ::openat(entry.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!entry.item) {
        entry.itemError = errno;
    } else if (::fstat(entry.item.get(), &entry.itemSt) != 0) {
        entry.itemError = errno;
        entry.item.reset();
    } else {
        entry.itemError = 0;
    }
    pinned_.push_back(std::move(entry));
    return 0;
}

const PinnedParents::Pinned* PinnedParents::find(const std::string& dir) const {
    for (const Pinned& entry : pinned_) {
        if (entry.dir == dir) return &entry;
    }
    return nullptr;
}

const PinnedParents::Pinned* PinnedParents::findItem(const std::string& path) const {
    for (const Pinned& entry : pinned_) {
        if (entry.path == path && entry.itemError == 0) return &entry;
    }
    return nullptr;
}

std::optional<uint32_t> PinnedParents::ownerOf(const std::string& path) const {
    if (const Pinned* entry = findItem(path)) return entry->itemSt.st_uid;
    const Pinned* entry = find(path);
    if (entry == nullptr) return std::nullopt;
    return entry->st.st_uid;
}

bool PinnedParents::isSymlink(const std::string& path) const {
    const Pinned* entry = findItem(path);
    return entry != nullptr && S_ISLNK(entry->itemSt.st_mode);
}

bool PinnedParents::exists(const std::string& path) const {
    const Pinned* entry = find(detail::parentOf(path));
    struct stat st;
    return entry != nullptr && ::fstatat(entry->fd.get(), detail::nameOf(path).c_str(), &st, 0) == 0;
}

int PinnedParents::dirFd(const std::string& path) const {
    const Pinned* entry = find(detail::parentOf(path));
    return entry == nullptr ? -1 : entry->fd.get();
}

int PinnedParents::itemFd(const std::string& path) const {
    const Pinned* entry = findItem(path);
    return entry == nullptr ? -1 : entry->item.get();
}

int PinnedParents::itemStat(const std::string& path, struct stat& out) const {
    for (const Pinned& entry : pinned_) {
        if (entry.path != path) continue;
        if (entry.itemError == 0) out = entry.itemSt;
        return entry.itemError;
    }
    return ENOENT;
}

}  // namespace Platform
