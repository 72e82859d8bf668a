#include "Staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "DepthFirst.h"
#include "DirReader.h"
#include "Internal.h"

namespace Platform::detail {

namespace {

constexpr std::string_view kStagingMark = ".kolvane-staging-";
constexpr int kStagingAttempts = 16;
constexpr std::size_t kStagingRandomChars = 6;
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A staging name must itself be a valid name; a long destination name is shortened in it.
constexpr std::size_t kNameMax = NAME_MAX;
constexpr mode_t kStagingDirMode = 0700;
constexpr mode_t kStagingFileMode = 0600;
// Set on every staging item: it is still known as one once its owner's folder gave it another
// name. Nobody but root can set it on a root-owned 0700 directory (a user.* attribute needs
// write permission on the item), and a user cannot make a root-owned one.
constexpr const char* kStagingAttribute = "user.kolvane.staging";

// Held from the creation of a staging item until it is locked, and by a sweep from opening an
// item until it holds its lock: a sweep never takes an item that is being created.
std::mutex& stagingMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string stagingName(const std::string& dstName) {
    unsigned char random[kStagingRandomChars];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(::rand());
    }
    const std::size_t room = kNameMax - 1 - kStagingMark.size() - kStagingRandomChars;
    std::string name = "." + dstName.substr(0, room);
    name += kStagingMark;
    for (unsigned char byte : random) name += kAlphabet[byte % kAlphabet.size()];
    return name;
}

// ".<name>.kolvane-staging-XXXXXX" with six characters of the alphabet.
bool isStagingName(std::string_view name) {
    if (name.size() < 2 + kStagingMark.size() + kStagingRandomChars || name[0] != '.') return false;
    const std::size_t mark = name.size() - kStagingRandomChars - kStagingMark.size();
    if (name.substr(mark, kStagingMark.size()) != kStagingMark) return false;
    for (char c : name.substr(name.size() - kStagingRandomChars)) {
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The name of the bundle a staging item was made for, as far as its name keeps it (a long one
// is shortened there; one renamed by its folder's owner keeps none).
std::string stagedFor(std::string_view name) {
    if (!isStagingName(name)) return {};
    return std::string(name.substr(1, name.size() - 1 - kStagingMark.size() - kStagingRandomChars));
}

// A source that a stopped move had put out of sight, in the hidden folder `hidden` (named `name`
// in `dir`), goes back in view under its own name, or beside it when that is taken. True when
// the folder must stay: it holds such a source, which could not be put back (the folder is then
// no longer of a staging item's mode, and no sweep takes it).
bool keepsHiddenSource(int dir, const std::string& name, int hidden) {
    struct stat st;
    if (::fstatat(hidden, kHiddenSourceName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::string base = stagedFor(name);
    if (base.empty()) base = name.substr(std::min(name.find_first_not_of('.'), name.size()));
    constexpr int kMaxNames = 16;
    for (int i = 0; i < kMaxNames; ++i) {
        const std::string candidate = i == 0 ? base : base + " (kept " + std::to_string(i) + ")";
        if (::renameat2(hidden, kHiddenSourceName, dir, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return false;
        if (errno != EEXIST) break;
    }
    (void)::fchmod(hidden, 0755);
    return true;
}

}  // namespace

Fd createStaging(int dstDir, const std::string& dstName, bool directory, std::string& name,
                 const std::string& context) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        name = stagingName(dstName);
        const std::lock_guard lock(stagingMutex());
        Fd fd;
        if (directory) {
            if (::mkdirat(dstDir, name.c_str(), kStagingDirMode) != 0) {
                if (errno == EEXIST) continue;
                fail(errno, context);
            }
            fd.reset(retry([&] { return ::openat(dstDir, name.c_str(), kWalkDirFlags); }));
        } else {
            fd.reset(retry([&] {
                return ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                kStagingFileMode);
            }));
            if (!fd && errno == EEXIST) continue;
        }
        if (!fd) fail(errno, context);
        // Where the file system keeps no user attributes, the name alone marks it.
        (void)::fsetxattr(fd.get(), kStagingAttribute, "1", 1, 0);
        // Nobody else can have it yet: the lock cannot be refused.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            (void)::unlinkat(dstDir, name.c_str(), directory ? AT_REMOVEDIR : 0);
            fail(err, context);
        }
        return fd;
    }
    fail(EEXIST, context);
}

int removeStaging(int dstDir, const std::string& name, int staging, const Attr& attr) {
    const bool directory = S_ISDIR(attr.st.st_mode);
    int first = directory ? removeContents(staging, attr) : 0;
    Attr now;
    if (attrAt(dstDir, name.c_str(), AT_SYMLINK_NOFOLLOW, now) == 0 && sameItem(now, attr) &&
        ::unlinkat(dstDir, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0 && first == 0)
        first = errno;
    return first;
}

Swept sweepStaging(int dir) {
    Fd listing(retry([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!listing) return {0, errno};
    int err = 0;
    struct stat dirSt;
    const bool onlyRootMayChange = ::fstat(listing.get(), &dirSt) == 0 && dirSt.st_uid == 0 &&
                                   (dirSt.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    std::size_t removed = 0;
    DirReader reader;
    std::string_view entry;
    unsigned char type = DT_UNKNOWN;
    int got = 0;
    while ((got = reader.next(listing.get(), entry, type)) > 0) {
        if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;
        const bool named = isStagingName(entry);
        const std::string name(entry);
        // Under another name only a directory the daemon made: root's, 0700, with its attribute
        // (looked at below, once it is open).
        if (!named) {
            if (type == DT_REG) continue;
            struct stat st;
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_uid != 0 || (st.st_mode & 07777) != kStagingDirMode)
                continue;
        }
        Fd item;
        Attr attr;
        {
            const std::lock_guard lock(stagingMutex());
            Attr seen;
            if (attrAt(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, seen) != 0) continue;
            const bool directory = S_ISDIR(seen.st.st_mode);
            if (!directory && !S_ISREG(seen.st.st_mode)) continue;
            item.reset(retry([&] {
                return ::openat(
                    dir, name.c_str(),
                    directory ? kWalkDirFlags : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            }));
            if (!item || attrOf(item.get(), attr) != 0 || !sameItem(attr, seen)) continue;
            // Only what a move makes: root's, with the mode it is created with. (A daemon that
            // staged copies without a folder around them gave a copy the source's owner and mode
            // just before it was published, and a stop in between left it so: in a directory that
            // only root may change, nobody else can have put an item with the mark there, so one
            // owned by a user is such a copy too. A root-owned item of another mode is a source's
            // remainder that a move kept: it stays.)
            const mode_t mode = attr.st.st_mode & 07777;
            const bool made = attr.st.st_uid == 0 && mode == (directory ? kStagingDirMode : kStagingFileMode);
            if (!made && !(named && onlyRootMayChange && attr.st.st_uid != 0)) continue;
            if (!named && (!directory || ::fgetxattr(item.get(), kStagingAttribute, nullptr, 0) < 0))
                continue;
            // A running move holds its item's lock.
            if (::flock(item.get(), LOCK_EX | LOCK_NB) != 0) continue;
        }
        // What it holds of a source goes back in view first; the folder, empty then, goes.
        if (S_ISDIR(attr.st.st_mode) && keepsHiddenSource(dir, name, item.get())) continue;
        if (const int failure = removeStaging(dir, name, item.get(), attr); failure != 0) {
            if (err == 0) err = failure;
        } else {
            ++removed;
        }
    }
    if (got < 0 && err == 0) err = -got;
    return {removed, err};
}

}  // namespace Platform::detail

namespace Platform {

std::size_t removeStaleStaging(const std::string& dir) {
    const std::string context = "remove stale staging items in " + dir;
    Fd fd;
    if (const int err = detail::openDirectory(dir, fd); err != 0) detail::fail(err, context);
    const detail::Swept swept = detail::sweepStaging(fd.get());
    if (swept.err != 0) detail::fail(swept.err, context);
    return swept.removed;
}

}  // namespace Platform
