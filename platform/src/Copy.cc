// The move across file systems: copy into a hidden staging name next to the destination,
// publish with one RENAME_NOREPLACE, make it durable, and only then remove the source.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Internal.h"
#include "WorkPool.h"

namespace Platform::detail {

namespace {

constexpr std::string_view kStagingMark = ".kolvane-staging-";
constexpr int kStagingAttempts = 16;
constexpr std::size_t kStagingRandomChars = 6;
// A staging name must itself be a valid name; a long destination name is shortened in it.
constexpr std::size_t kNameMax = NAME_MAX;
// The most bytes one call copies: large enough to keep system calls few, small enough that
// a failing destination is noticed soon.
constexpr std::size_t kCopyChunkBytes = 8 * 1024 * 1024;
constexpr std::size_t kReadWriteBufferBytes = 256 * 1024;
// Work units (entries, plus one per 64 KiB of data) before helper threads start.
constexpr std::size_t kUnitsBeforeThreads = 256;
constexpr std::size_t kBytesPerUnit = 64 * 1024;

// Queued jobs hold descriptors (a directory job two); beyond this many, the thread that finds
// an entry copies it at once, so a wide tree cannot exhaust descriptors.
constexpr std::size_t kMostQueuedJobs = 256;

constexpr int kSrcFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joinRel(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

std::string stagingName(const std::string& dstName) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[kStagingRandomChars];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(::rand());
    }
    const std::size_t room = kNameMax - 1 - kStagingMark.size() - kStagingRandomChars;
    std::string name = "." + dstName.substr(0, room);
    name += kStagingMark;
    for (unsigned char byte : random) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return name;
}

enum class CopyMethod { copyFileRange, sendFile, readWrite };

bool unsupported(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

class Copier {
public:
    Copier(dev_t srcDev, int stagingRoot, const std::string& context, unsigned threads, Progress* progress)
        : progress_(progress),
          srcDev_(srcDev),
          stagingRoot_(stagingRoot),
          context_(context),
          pool_(threads, kUnitsBeforeThreads) {}

    // Copies the children of `src` into `dst`; directories' modes and times come in finish().
    void copyChildren(std::shared_ptr<Fd> src, std::shared_ptr<Fd> dst) {
        pool_.push([this, src, dst] { copyDirectory(src, dst, ""); });
        pool_.run();
    }

    // Modes and times of the staged directories, children before their parents: creating an
    // entry changes its directory's mtime, and a read-only mode would get in the way.
    void finishDirectories() {
        std::sort(dirs_.begin(), dirs_.end(),
                  [](const StagedDir& a, const StagedDir& b) { return a.rel.size() > b.rel.size(); });
        for (const StagedDir& dir : dirs_) {
            Fd fd(retry([&] { return ::openat(stagingRoot_, dir.rel.c_str(), kDirFlags); }));
            if (!fd) fail(errno, context_);
            finishDirectory(fd.get(), dir.st);
        }
    }

    void finishDirectory(int fd, const struct stat& st) {
        if (::fchmod(fd, st.st_mode & 07777) != 0) fail(errno, context_);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(fd, times) != 0) fail(errno, context_);
    }

    // Owner and extended attributes first (a change of owner clears set-id bits and file
    // capabilities), then the mode with its set-id bits, then the times, last of all.
    void copyMetadata(int src, int dst, const struct stat& st, bool withModeAndTimes) {
        if (::fchown(dst, st.st_uid, st.st_gid) != 0) fail(errno, context_);
        copyXattrs(src, dst);
        if (!withModeAndTimes) return;
        if (::fchmod(dst, st.st_mode & 07777) != 0) fail(errno, context_);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(dst, times) != 0) fail(errno, context_);
    }

    // Copies the regular file `name` of `srcDir` (lstat-ed as `st`) to `name` in `dstDir`.
    void copyFile(int srcDir, int dstDir, const std::string& name, const std::string& rel,
                  const struct stat& st) {
        Fd dst;
        if (st.st_nlink > 1) {
            // Several names of one inode inside the bundle stay one inode with several names.
            std::lock_guard lock(linksMutex_);
            auto found = links_.find(st.st_ino);
            if (found != links_.end()) {
                if (::linkat(stagingRoot_, found->second.c_str(), dstDir, name.c_str(), 0) != 0)
                    fail(errno, context_);
                return;
            }
            dst = createFile(dstDir, name);
            links_.emplace(st.st_ino, rel);
        }
        Fd src(retry([&] { return ::openat(srcDir, name.c_str(), kSrcFileFlags); }));
        if (!src) fail(errno, context_);
        struct stat opened;
        if (::fstat(src.get(), &opened) != 0) fail(errno, context_);
        if (!S_ISREG(opened.st_mode) || !sameInode(opened, st))
            fail(EAGAIN, context_, rel + " changed while it was being copied");
        if (!dst) dst = createFile(dstDir, name);
        copyData(src.get(), dst.get(), static_cast<std::size_t>(opened.st_size));
        copyMetadata(src.get(), dst.get(), opened, true);
    }

    // At most `size` bytes (the size when the file was opened): a file that keeps growing
    // cannot keep the copy going.
    void copyData(int src, int dst, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const std::size_t chunk = std::min(size - done, kCopyChunkBytes);
            ssize_t n = -1;
            const CopyMethod method = method_.load(std::memory_order_relaxed);
            if (method == CopyMethod::copyFileRange) {
                n = retry([&] { return ::copy_file_range(src, nullptr, dst, nullptr, chunk, 0); });
                if (n < 0 && unsupported(errno) && done == 0) {
                    method_.store(CopyMethod::sendFile, std::memory_order_relaxed);
                    continue;
                }
            } else if (method == CopyMethod::sendFile) {
                n = retry([&] { return ::sendfile(dst, src, nullptr, chunk); });
                if (n < 0 && unsupported(errno) && done == 0) {
                    method_.store(CopyMethod::readWrite, std::memory_order_relaxed);
                    continue;
                }
            } else {
                n = readWrite(src, dst, chunk);
            }
            if (n < 0) fail(errno, context_);
            if (n == 0) return;  // the file shrank
            done += static_cast<std::size_t>(n);
            if (progress_)
                progress_->bytesDone.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
    }

private:
    struct StagedDir {
        std::string rel;
        struct stat st;
    };

    Fd createFile(int dstDir, const std::string& name) {
        Fd fd(retry([&] {
            return ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!fd) fail(errno, context_);
        return fd;
    }

    using SharedFd = std::shared_ptr<Fd>;

    void copyDirectory(const SharedFd& src, const SharedFd& dst, const std::string& rel) {
        std::vector<DirEntry> entries;
        if (const int err = readDirectory(src->get(), entries); err != 0) fail(err, context_);
        pool_.addUnits(entries.size());
        for (const DirEntry& entry : entries) copyEntry(src, dst, entry.name, joinRel(rel, entry.name));
    }

    void copyEntry(const SharedFd& srcDir, const SharedFd& dstDir, const std::string& name,
                   const std::string& rel) {
        if (progress_) progress_->entriesDone.fetch_add(1, std::memory_order_relaxed);
        struct stat st;
        if (::fstatat(srcDir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, context_);
        if (st.st_dev != srcDev_) fail(EXDEV, context_, rel + " is on another file system");
        if (S_ISDIR(st.st_mode)) {
            auto src =
                std::make_shared<Fd>(retry([&] { return ::openat(srcDir->get(), name.c_str(), kDirFlags); }));
            struct stat opened;
            if (!*src || ::fstat(src->get(), &opened) != 0) fail(errno, context_);
            if (!sameInode(opened, st)) fail(EAGAIN, context_, rel + " changed while it was being copied");
            if (::mkdirat(dstDir->get(), name.c_str(), 0700) != 0) fail(errno, context_);
            auto dst =
                std::make_shared<Fd>(retry([&] { return ::openat(dstDir->get(), name.c_str(), kDirFlags); }));
            if (!*dst) fail(errno, context_);
            copyMetadata(src->get(), dst->get(), opened, false);
            {
                std::lock_guard lock(dirsMutex_);
                dirs_.push_back({rel, opened});
            }
            if (pool_.waiting() >= kMostQueuedJobs)
                copyDirectory(src, dst, rel);
            else
                pool_.push([this, src, dst, rel] { copyDirectory(src, dst, rel); });
        } else if (S_ISREG(st.st_mode)) {
            pool_.addUnits(static_cast<std::size_t>(st.st_size) / kBytesPerUnit);
            if (pool_.waiting() >= kMostQueuedJobs)
                copyFile(srcDir->get(), dstDir->get(), name, rel, st);
            else
                pool_.push([this, srcDir, dstDir, name, rel, st] {
                    copyFile(srcDir->get(), dstDir->get(), name, rel, st);
                });
        } else if (S_ISLNK(st.st_mode)) {
            copyLink(srcDir->get(), dstDir->get(), name, rel);
        } else {
            fail(EOPNOTSUPP, context_, "cannot move the device node, FIFO or socket " + rel);
        }
    }

    // A link is copied as a link: its target text, owner and times, read from the link that
    // was opened (O_PATH), so a swap cannot mix two links.
    void copyLink(int srcDir, int dstDir, const std::string& name, const std::string& rel) {
        Fd link(retry([&] { return ::openat(srcDir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        struct stat st;
        if (!link || ::fstat(link.get(), &st) != 0) fail(errno, context_);
        if (!S_ISLNK(st.st_mode)) fail(EAGAIN, context_, rel + " changed while it was being copied");
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
        if (n < 0) fail(errno, context_);
        if (static_cast<std::size_t>(n) >= sizeof target) fail(ENAMETOOLONG, context_);
        target[n] = '\0';
        if (::symlinkat(target, dstDir, name.c_str()) != 0) fail(errno, context_);
        if (::fchownat(dstDir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            fail(errno, context_);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(dstDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, context_);
    }

    static ssize_t readWrite(int src, int dst, std::size_t chunk) {
        thread_local std::unique_ptr<char[]> buffer(new char[kReadWriteBufferBytes]);
        const ssize_t n =
            retry([&] { return ::read(src, buffer.get(), std::min(chunk, kReadWriteBufferBytes)); });
        if (n <= 0) return n;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = retry(
                [&] { return ::write(dst, buffer.get() + written, static_cast<std::size_t>(n - written)); });
            if (w < 0) return -1;
            written += w;
        }
        return n;
    }

    // All extended attributes root can read (user., trusted., security., system.): one that
    // the destination file system cannot hold is skipped, any other failure fails the move.
    void copyXattrs(int src, int dst) {
        ssize_t size = ::flistxattr(src, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP || errno == ENOSYS) return;
            fail(errno, context_);
        }
        if (size == 0) return;
        std::string names(static_cast<std::size_t>(size), '\0');
        size = ::flistxattr(src, names.data(), names.size());
        if (size < 0) fail(errno, context_);
        names.resize(static_cast<std::size_t>(size));
        std::string value;
        for (std::size_t at = 0; at < names.size();) {
            const char* name = names.c_str() + at;
            at += std::strlen(name) + 1;
            ssize_t length = ::fgetxattr(src, name, nullptr, 0);
            if (length < 0) {
                if (errno == ENODATA) continue;  // removed meanwhile
                fail(errno, context_);
            }
            value.resize(static_cast<std::size_t>(length));
            length = ::fgetxattr(src, name, value.data(), value.size());
            if (length < 0) fail(errno, context_);
            // A destination without extended attributes skips them (ENOTSUP is EOPNOTSUPP here).
            if (::fsetxattr(dst, name, value.data(), static_cast<std::size_t>(length), 0) != 0 &&
                errno != ENOTSUP)
                fail(errno, context_);
        }
    }

    Progress* const progress_;
    const dev_t srcDev_;
    const int stagingRoot_;
    const std::string& context_;
    std::atomic<CopyMethod> method_{CopyMethod::copyFileRange};
    std::mutex linksMutex_;
    std::unordered_map<ino_t, std::string> links_;  // inode -> first staged name, guarded
    std::mutex dirsMutex_;
    std::vector<StagedDir> dirs_;  // guarded by dirsMutex_ while copying
    WorkPool pool_;
};

// Removes a staging tree that will not be published; the source was never changed.
void removeStaging(int dstDir, const std::string& name, const Fd& staging, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) (void)removeContents(staging.get(), st.st_dev);
    struct stat now;
    if (::fstatat(dstDir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(now, st))
        (void)::unlinkat(dstDir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

// Creates the staging item: a directory root-owned 0700 (nobody else can reach into it while
// it is filled), or an empty file 0600 for a source that is one regular file.
Fd createStaging(int dstDir, const std::string& dstName, bool directory, std::string& name,
                 const std::string& context) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        name = stagingName(dstName);
        if (directory) {
            if (::mkdirat(dstDir, name.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                fail(errno, context);
            }
            Fd fd(retry([&] { return ::openat(dstDir, name.c_str(), kDirFlags); }));
            if (!fd) fail(errno, context);
            return fd;
        }
        Fd fd(retry([&] {
            return ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (fd) return fd;
        if (errno != EEXIST) fail(errno, context);
    }
    fail(EEXIST, context);
}

}  // namespace

void stagedMove(int srcDir, const std::string& srcName, const struct stat& srcStat, int dstDir,
                const std::string& dstName, const std::string& context, MoveOptionsView options) {
    const bool directory = S_ISDIR(srcStat.st_mode);
    if (!directory && !S_ISREG(srcStat.st_mode))
        fail(EOPNOTSUPP, context, "cannot move the device node, FIFO or socket " + srcName);

    raiseDescriptorLimit();
    Fd source(
        retry([&] { return ::openat(srcDir, srcName.c_str(), directory ? kDirFlags : kSrcFileFlags); }));
    struct stat st;
    if (!source || ::fstat(source.get(), &st) != 0) fail(errno, context);
    if (!sameInode(st, srcStat) || (st.st_mode & S_IFMT) != (srcStat.st_mode & S_IFMT))
        fail(EAGAIN, context, "the source changed while it was being moved");

    std::string name;
    auto staging = std::make_shared<Fd>(createStaging(dstDir, dstName, directory, name, context));
    struct stat staged;
    if (::fstat(staging->get(), &staged) != 0) {
        const int err = errno;
        (void)::unlinkat(dstDir, name.c_str(), directory ? AT_REMOVEDIR : 0);
        fail(err, context);
    }
    auto src = std::make_shared<Fd>(std::move(source));
    try {
        Copier copier(st.st_dev, staging->get(), context, options.copyThreads, options.progress);
        if (directory) {
            copier.copyChildren(src, staging);
            copier.finishDirectories();
            copier.copyMetadata(src->get(), staging->get(), st, false);
            copier.finishDirectory(staging->get(), st);
        } else {
            copier.copyData(src->get(), staging->get(), static_cast<std::size_t>(st.st_size));
            copier.copyMetadata(src->get(), staging->get(), st, true);
        }
        if (::renameat2(dstDir, name.c_str(), dstDir, dstName.c_str(), RENAME_NOREPLACE) != 0)
            fail(errno, context);
    } catch (...) {
        removeStaging(dstDir, name, *staging, staged);
        throw;
    }

    // The destination's owner could have swapped names in their directory; the source is
    // removed only when the published name holds the staged copy, and it is durable.
    struct stat published;
    if (::fstatat(dstDir, dstName.c_str(), &published, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameInode(published, staged))
        fail(EAGAIN, context, "the destination changed while the bundle was published; the source is kept");
    if (options.sync && ::syncfs(dstDir) != 0)
        fail(errno, context, "the copy could not be made durable; the source is kept");

    int err = 0;
    if (directory) err = removeContents(src->get(), st.st_dev);
    struct stat now;
    if (err == 0 && ::fstatat(srcDir, srcName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameInode(now, st) && ::unlinkat(srcDir, srcName.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
        err = errno;
    if (err != 0) fail(err, context, "the bundle was copied, but removing the source failed");
}

}  // namespace Platform::detail
