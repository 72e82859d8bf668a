#include "HardLinkGroups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Internal.h"

namespace Platform::detail {

bool HardLinkGroups::linkToEarlierCopy(int dstDir, const std::string& name, const struct stat& st,
                                       std::uint64_t nameKey, const std::string& rel) {
    std::lock_guard lock(mutex_);
    auto found = groups_.find({st.st_dev, st.st_ino});
    if (found == groups_.end()) return false;
    Group& group = found->second;
    if (::linkat(AT_FDCWD, procPath(group.copy.get()).c_str(), dstDir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        failOnEntry(errno, context_, "linking", rel);
    group.names.insert(nameKey);
    if (group.names.size() >= group.links) groups_.erase(found);  // every name is inside
    return true;
}

void HardLinkGroups::remember(const Fd& copy, const struct stat& st, std::string rel, std::uint64_t nameKey) {
    Fd link(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
    if (!link) failOnEntry(errno, context_, "linking", rel);
    std::lock_guard lock(mutex_);
    if (groups_.size() >= kMaxOpenLinkGroups)
        fail(
            EMLINK, context_,
            "more than " + std::to_string(kMaxOpenLinkGroups) + " files in the bundle have names outside it");
    groups_.emplace(Identity{st.st_dev, st.st_ino},
                    Group{std::move(link), st.st_nlink, st.st_uid, std::move(rel), {nameKey}});
}

void HardLinkGroups::checkAllInside(std::optional<uid_t> user) {
    std::lock_guard lock(mutex_);
    const Group* first = nullptr;
    for (const auto& [inode, group] : groups_) {
        if (user && group.owner == *user) continue;
        if (first == nullptr || group.rel < first->rel) first = &group;
    }
    if (first != nullptr)
        fail(EPERM, context_, first->rel + " has hard links outside the bundle and belongs to another user");
}

}  // namespace Platform::detail
