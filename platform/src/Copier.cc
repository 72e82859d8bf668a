// The copier of a move across file systems: many files at once, each directory's entries made
// by one thread, large files in ranges by several, owners, modes, times, extended attributes,
// links and hard links kept.

#include "Copier.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "DepthFirst.h"
#include "FileData.h"
#include "HardLinkGroups.h"
#include "Internal.h"
#include "SpaceGuard.h"
#include "WorkPool.h"

namespace Platform::detail {

namespace {

constexpr std::size_t kBytesPerUnit = 64 * 1024;
// Files of at least this size are copied by whichever thread is free.
constexpr std::size_t kFileJobBytes = 256 * 1024;
// Files of at least this size are copied in ranges of kRangeBytes by several threads at once
// (4 MiB ranges measured a few percent faster than 8 MiB for one file of 100 MB or 1 GB).
constexpr std::size_t kRangedFileBytes = 32 * 1024 * 1024;
constexpr std::size_t kRangeBytes = 4 * 1024 * 1024;

}  // namespace

class Copier::Impl {
public:
    Impl(const Attr& srcRoot, const std::string& context, const MoveOptions& options, SourceRecord& record,
         SpaceGuard& space)
        : srcRoot_(srcRoot),
          record_(record),
          context_(context),
          options_(options),
          space_(space),
          threads_(options.copyThreads == 0 ? defaultThreads() : options.copyThreads),
          writeBackPerFile_(options.writeBackPerFile.value_or(threads_ > 1)),
          pool_(threads_, kUnitsBeforeThreads) {}

    // Copies the children of the directory `src` into `dst`, every directory's mode and times
    // but those of `dst` itself included; throws OperationError.
    void copyChildren(Fd src, Fd dst) {
        refuseLocked(srcRoot_, "");
        auto job = std::make_shared<DirJob>(DirJob{std::move(src), std::move(dst), srcRoot_, {}, 0, true});
        pool_.push([this, job] { copyDirectory(*job); });
        pool_.run();
        links_.checkAllInside(options_.user);
    }

    // An entry that may not be removed (immutable, append-only) would stay in the source after
    // the copy was published: the move stops before that, with the source whole.
    const Attr& root() const { return srcRoot_; }
    void refuseLocked(const Attr& attr, const std::string& rel) const {
        if (!attr.locked) return;
        fail(EPERM, context_,
             (rel.empty() ? std::string("the bundle") : rel) +
                 " is immutable or append-only, so the source could not be removed after copying; "
                 "nothing was moved");
    }

    // "<context>: <what> <rel>: <error>", naming the entry of the bundle at fault (the bundle
    // itself when `rel` is empty).
    [[noreturn]] void failOn(int err, std::string_view what, const std::string& rel) const {
        failOnEntry(err, context_, what, rel);
    }

    // The metadata of an entry in two parts, in this order: owner and extended attributes
    // first (a change of owner clears set-id bits and file capabilities), then the mode with its
    // set-id bits and the times, last of all (a directory's once its entries are made). `rel()`
    // names the entry, asked for only when something fails.
    template <typename Rel>
    void copyOwnerAndXattrs(int src, int dst, const struct stat& st, const Rel& rel) {
        if (::fchown(dst, st.st_uid, st.st_gid) != 0) failOn(errno, "setting the owner of", rel());
        copyXattrs(src, dst, rel());
    }
    template <typename Rel>
    void setModeAndTimes(int dst, const struct stat& st, const Rel& rel) {
        if (::fchmod(dst, st.st_mode & 07777) != 0) failOn(errno, "setting the mode of", rel());
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(dst, times) != 0) failOn(errno, "setting the times of", rel());
    }
    void copyMetadata(int src, int dst, const struct stat& st, const std::string& rel) {
        const auto named = [&rel] { return rel; };
        copyOwnerAndXattrs(src, dst, st, named);
        setModeAndTimes(dst, st, named);
    }

    std::uint64_t bytesCopied() const { return data_.bytesCopied(); }

    std::uint64_t entriesCopied() const { return entries_.load(std::memory_order_relaxed); }

    void countEntry() {
        entries_.fetch_add(1, std::memory_order_relaxed);
        if (options_.progress != nullptr)
            options_.progress->entriesDone.fetch_add(1, std::memory_order_relaxed);
    }

private:
    using SharedFd = std::shared_ptr<Fd>;

    struct RangedFile {
        RangedFile(SharedFd source, SharedFd copy, const struct stat& attributes, std::size_t ranges,
                   bool withHoles, std::string path)
            : src(std::move(source)),
              dst(std::move(copy)),
              st(attributes),
              left(ranges),
              holes(withHoles),
              rel(std::move(path)) {}
        SharedFd src;
        SharedFd dst;
        struct stat st;
        std::atomic<std::size_t> left;  // ranges not yet copied; the last one finishes the file
        bool holes;
        std::string rel;
    };

    void copyRange(RangedFile& file, std::size_t index) {
        const std::size_t size = static_cast<std::size_t>(file.st.st_size);
        const off_t start = static_cast<off_t>(index * kRangeBytes);
        const off_t end = static_cast<off_t>(std::min(size, (index + 1) * kRangeBytes));
        FileData::Target target{file.dst->get(), false};
        data_.copy(file.src->get(), target, file.holes, start, end, file.rel);
        // A large file's write-back starts range by range, while the other ranges are copied.
        if (writeBackPerFile_)
            (void)::sync_file_range(file.dst->get(), start, end - start, SYNC_FILE_RANGE_WRITE);
        if (file.left.fetch_sub(1, std::memory_order_acq_rel) == 1)
            finishFile(file.src->get(), file.dst->get(), file.st, file.rel);
    }

    void finishFile(int src, int dst, const struct stat& st, const std::string& rel) {
        copyMetadata(src, dst, st, rel);
        // Write-back starts now, from this thread, rather than all at once in the final syncfs.
        if (writeBackPerFile_) (void)::sync_file_range(dst, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    // A directory whose entries one thread creates: each directory's entries are made by one
    // thread (no two threads contend on its lock), the data of its files by any.
    struct DirJob {
        Fd src;
        Fd dst;
        Attr srcAttr;
        std::string rel;
        std::size_t depth;
        bool root;  // the staging item itself, finished by the caller
    };

    struct Visitor : WalkDefaults {
        struct Extra {
            Fd dst;
            Attr dstAttr;
            std::uint64_t names = 0;  // digest of the names read, for the record
        };
        using Walk = DepthFirst<Visitor>;
        Impl& copier;
        const DirJob& job;
        Walk* walk = nullptr;
        SourceRecord::Batch seen{};

        bool enter(Walk::Level& parent, std::string_view name, unsigned char, Walk::Child& child) {
            return copier.copyEntry(*this, parent, std::string(name), child);
        }
        void leave(Walk::Level& level) {
            copier.record_.recordDirectory(seen, level.attr.st, level.extra.names);
            if (seen.entries.size() + seen.directories.size() >= SourceRecord::kBatchEntries)
                copier.keep(seen);
            if (level.depth == 0 && job.root) return;
            copier.setModeAndTimes(level.extra.dst.get(), level.attr.st,
                                   [&] { return walk->relativePath(job.rel, {}); });
        }
        int reopen(Walk::Level& parent, Walk::Level& child) {
            return reopenParent(child.extra.dst.get(), parent.extra.dstAttr, parent.extra.dst);
        }
        void evict(Walk::Level& level) { level.extra.dst.reset(); }
        [[noreturn]] void failed(int err, Walk::Level& level) {
            if (err == ENAMETOOLONG)
                fail(err, copier.context_,
                     "the bundle is deeper than " + std::to_string(kMaxDepth) + " levels at " +
                         walk->relativePath(job.rel, level.name));
            if (err == EAGAIN) fail(err, copier.context_, job.rel + " changed while it was being copied");
            copier.failOn(err, "reading", walk->relativePath(job.rel, {}));
        }
    };

    void copyDirectory(DirJob& job) {
        Visitor visitor{{}, *this, job};
        Visitor::Walk walk(visitor);
        visitor.walk = &walk;
        Attr dstAttr;
        if (const int err = attrOf(job.dst.get(), dstAttr); err != 0)
            failOn(err, "reading the copy of", job.rel);
        walk.run(std::move(job.src), job.srcAttr, {std::move(job.dst), dstAttr, 0}, job.depth);
        keep(visitor.seen);
    }

    void keep(SourceRecord::Batch& seen) {
        if (!record_.add(seen))
            fail(EFBIG, context_,
                 "the bundle has more than " + std::to_string(SourceRecord::kMaxEntries) + " entries");
    }

    bool copyEntry(Visitor& visitor, Visitor::Walk::Level& parent, const std::string& name,
                   Visitor::Walk::Child& child) {
        countEntry();
        const std::uint64_t nameHash = record_.nameHash(name);
        parent.extra.names += nameHash;
        const std::uint64_t place = record_.placeOf(parent.attr.st, nameHash);
        const Visitor::Walk& walk = *visitor.walk;
        const DirJob& job = visitor.job;
        const int srcDir = parent.fd.get();
        const int dstDir = parent.extra.dst.get();
        auto rel = [&] { return walk.relativePath(job.rel, name); };
        Attr attr;
        if (const int err = attrAt(srcDir, name.c_str(), AT_SYMLINK_NOFOLLOW, attr); err != 0)
            failOn(err, "reading", rel());
        const struct stat& st = attr.st;
        if (!sameMount(attr, srcRoot_)) fail(EXDEV, context_, rel() + " is on another file system");
        refuseLocked(attr, rel());
        if (S_ISDIR(st.st_mode)) {
            Fd src(retry([&] { return ::openat(srcDir, name.c_str(), kWalkDirFlags); }));
            Attr opened;
            if (!src || attrOf(src.get(), opened) != 0) failOn(errno, "opening", rel());
            if (!sameItem(opened, attr)) fail(EAGAIN, context_, rel() + " changed while it was being copied");
            record_.record(visitor.seen, place, opened.st);
            if (parent.depth + 1 >= kMaxDepth)
                fail(ENAMETOOLONG, context_,
                     "the bundle is deeper than " + std::to_string(kMaxDepth) + " levels at " + rel());
            if (::mkdirat(dstDir, name.c_str(), 0700) != 0) failOn(errno, "creating the copy of", rel());
            Fd dst(retry([&] { return ::openat(dstDir, name.c_str(), kWalkDirFlags); }));
            if (!dst) failOn(errno, "opening the copy of", rel());
            copyOwnerAndXattrs(src.get(), dst.get(), opened.st, rel);
            pool_.addUnits(1);
            if (pool_.waiting() < WorkPool::kMaxQueued) {
                auto sub = std::make_shared<DirJob>(
                    DirJob{std::move(src), std::move(dst), opened, rel(), parent.depth + 1, false});
                pool_.push([this, sub] { copyDirectory(*sub); });
                return false;
            }
            Attr dstAttr;
            if (const int err = attrOf(dst.get(), dstAttr); err != 0)
                failOn(err, "reading the copy of", rel());
            child.fd = std::move(src);
            child.attr = opened;
            child.extra = {std::move(dst), dstAttr, 0};
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            copyFile(srcDir, dstDir, name, attr, rel(), parent.attr.st, place, visitor.seen);
        } else if (S_ISLNK(st.st_mode)) {
            copyLink(srcDir, dstDir, name, rel, place, visitor.seen);
        } else {
            fail(EOPNOTSUPP, context_, "cannot move the device node, FIFO or socket " + rel());
        }
        reached(testing::Moment::copiedEntry, name);
        return false;
    }

    // Creates the copy of the regular file `name` of `srcDir` (seen as `attr`) in `dstDir` on
    // this thread; its data and metadata are copied here or by another thread. `place` is the
    // name's in the record.
    void copyFile(int srcDir, int dstDir, const std::string& name, const Attr& attr, std::string rel,
                  const struct stat& dirSt, std::uint64_t place, SourceRecord::Batch& seen) {
        const struct stat& st = attr.st;
        const std::uint64_t nameKey = st.st_nlink > 1 ? nameKeyOf(dirSt, name) : 0;
        if (st.st_nlink > 1 && links_.linkToEarlierCopy(dstDir, name, st, nameKey, rel)) {
            record_.record(seen, place, st);  // another name of a file copied already
            return;
        }
        auto src = std::make_shared<Fd>(retry([&] { return ::openat(srcDir, name.c_str(), kSrcFileFlags); }));
        Attr opened;
        if (!*src || attrOf(src->get(), opened) != 0) failOn(errno, "opening", rel);
        if (!S_ISREG(opened.st.st_mode) || !sameItem(opened, attr))
            fail(EAGAIN, context_, rel + " changed while it was being copied");
        auto dst = std::make_shared<Fd>(retry([&] {
            return ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!*dst) failOn(errno, "creating the copy of", rel);
        record_.record(seen, place, opened.st);
        if (opened.st.st_nlink > 1) links_.remember(*dst, opened.st, rel, nameKeyOf(dirSt, name));
        const std::size_t size = static_cast<std::size_t>(opened.st.st_size);
        pool_.addUnits(1 + size / kBytesPerUnit);
        const struct stat fileStat = opened.st;
        // Small files are copied by the thread that makes their directory: handing each to
        // another thread costs more (wake-ups, the shared descriptor table) than it saves.
        if (size >= kFileJobBytes && pool_.waiting() < WorkPool::kMaxQueued) {
            pool_.push(
                [this, src, dst, fileStat, rel = std::move(rel)] { copyFileData(src, dst, fileStat, rel); });
            return;
        }
        copyFileData(src, dst, fileStat, rel);
    }

    // Data, metadata and the start of write-back of one file: by this thread, or for a large
    // file in ranges by every thread that is free. A file with fewer blocks than its size has
    // holes, which are kept: the copy gets its size first and then only the data.
    void copyFileData(const SharedFd& src, const SharedFd& dst, const struct stat& st,
                      const std::string& rel) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
        const bool holes = allocated < size;
        // A copy that shares the source's extents (a reflink) takes no room for its data, and
        // keeps its holes; where it cannot be shared, the file is copied and judged as any.
        if (space_.shares() && ::ioctl(dst->get(), FICLONE, src->get()) == 0) {
            data_.countBytes(0, size);
            finishFile(src->get(), dst->get(), st, rel);
            return;
        }
        space_.checkFile(std::min<std::uint64_t>(allocated, size), rel);
        reached(testing::Moment::beforeFileData, rel);
        if (holes && ::ftruncate(dst->get(), st.st_size) != 0) failOn(errno, "copying the data of", rel);
        if (size < kRangedFileBytes || threads_ < 2) {
            FileData::Target target{dst->get(), true};
            data_.copy(src->get(), target, holes, 0, static_cast<off_t>(size), rel);
            finishFile(src->get(), dst->get(), st, rel);
            return;
        }
        const std::size_t ranges = (size + kRangeBytes - 1) / kRangeBytes;
        auto file = std::make_shared<RangedFile>(src, dst, st, ranges, holes, rel);
        for (std::size_t i = 1; i < ranges; ++i) {
            if (pool_.waiting() < WorkPool::kMaxQueued)
                pool_.push([this, file, i] { copyRange(*file, i); });
            else
                copyRange(*file, i);
        }
        copyRange(*file, 0);
    }

public:
    // The file copied into the staging item when the source is one file.
    void copySingleFile(const SharedFd& src, const SharedFd& dst, const struct stat& st) {
        pool_.addUnits(1 + static_cast<std::size_t>(st.st_size) / kBytesPerUnit);
        pool_.push([this, src, dst, st] { copyFileData(src, dst, st, {}); });
        pool_.run();
    }

private:
    // Several names of one inode inside the bundle stay one inode with several names.
    std::uint64_t nameKeyOf(const struct stat& dirSt, const std::string& name) const {
        return record_.nameHash(std::to_string(dirSt.st_dev) + ":" + std::to_string(dirSt.st_ino) + "/" +
                                name);
    }

    // A link is copied as a link: its target text, owner and times, read from the link that
    // was opened (O_PATH), so a swap cannot mix two links.
    template <typename Rel>
    void copyLink(int srcDir, int dstDir, const std::string& name, const Rel& rel, std::uint64_t place,
                  SourceRecord::Batch& seen) {
        Fd link(retry([&] { return ::openat(srcDir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        struct stat st;
        if (!link || ::fstat(link.get(), &st) != 0) failOn(errno, "opening", rel());
        if (!S_ISLNK(st.st_mode)) fail(EAGAIN, context_, rel() + " changed while it was being copied");
        record_.record(seen, place, st);
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
        if (n < 0) failOn(errno, "reading the link", rel());
        if (static_cast<std::size_t>(n) >= sizeof target) failOn(ENAMETOOLONG, "reading the link", rel());
        target[n] = '\0';
        if (::symlinkat(target, dstDir, name.c_str()) != 0) failOn(errno, "creating the copy of", rel());
        if (::fchownat(dstDir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            failOn(errno, "setting the owner of", rel());
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(dstDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            failOn(errno, "setting the times of", rel());
    }

    // Whether an extended attribute that could not be set is left out rather than failing the
    // move: one the destination file system cannot hold, and any security.* one the daemon may
    // not set (a label of a security module it does not run, say, without CAP_SYS_ADMIN).
    static bool mayLeaveOut(const char* name, int err) {
        if (err == ENOTSUP) return true;  // ENOTSUP is EOPNOTSUPP here
        return std::strncmp(name, "security.", 9) == 0 && (err == EPERM || err == EACCES || err == EINVAL);
    }

    // All extended attributes root can read (user., trusted., security., system.), but never a
    // file capability (security.capability): capabilities do not survive a copy, whether set
    // in the daemon's user namespace or in one a user made (any user can, with a root id of
    // their own). Each failure names the attribute and the entry.
    void copyXattrs(int src, int dst, const std::string& rel) {
        ssize_t size = ::flistxattr(src, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP || errno == ENOSYS) return;
            failOn(errno, "listing the extended attributes of", rel);
        }
        if (size == 0) return;
        std::string names(static_cast<std::size_t>(size), '\0');
        size = ::flistxattr(src, names.data(), names.size());
        if (size < 0) failOn(errno, "listing the extended attributes of", rel);
        names.resize(static_cast<std::size_t>(size));
        std::string value;
        for (std::size_t at = 0; at < names.size();) {
            const char* name = names.c_str() + at;
            at += std::strlen(name) + 1;
            if (std::strcmp(name, "security.capability") == 0) continue;
            ssize_t length = ::fgetxattr(src, name, nullptr, 0);
            if (length < 0) {
                if (errno == ENODATA) continue;  // removed meanwhile
                failOn(errno, "reading the extended attribute " + std::string(name) + " of", rel);
            }
            value.resize(static_cast<std::size_t>(length));
            length = ::fgetxattr(src, name, value.data(), value.size());
            if (length < 0) failOn(errno, "reading the extended attribute " + std::string(name) + " of", rel);
            if (::fsetxattr(dst, name, value.data(), static_cast<std::size_t>(length), 0) != 0 &&
                !mayLeaveOut(name, errno))
                failOn(errno, "copying the extended attribute " + std::string(name) + " of", rel);
        }
    }

    const Attr srcRoot_;
    SourceRecord& record_;
    const std::string& context_;
    const MoveOptions& options_;
    SpaceGuard& space_;
    const unsigned threads_;
    const bool writeBackPerFile_;
    FileData data_{context_, space_, options_.progress};
    std::atomic<std::uint64_t> entries_{0};
    HardLinkGroups links_{context_};
    WorkPool pool_;
};

Copier::Copier(const Attr& srcRoot, const std::string& context, const MoveOptions& options,
               SourceRecord& record, SpaceGuard& space)
    : impl_(std::make_unique<Impl>(srcRoot, context, options, record, space)) {}

Copier::~Copier() = default;

void Copier::copyChildren(Fd src, Fd dst) { impl_->copyChildren(std::move(src), std::move(dst)); }

void Copier::copySingleFile(Fd src, Fd dst, const struct stat& st) {
    impl_->refuseLocked(impl_->root(), "");
    impl_->copySingleFile(std::make_shared<Fd>(std::move(src)), std::make_shared<Fd>(std::move(dst)), st);
}

void Copier::finishRoot(int src, int dst, const struct stat& st) { impl_->copyMetadata(src, dst, st, {}); }

void Copier::countEntry() { impl_->countEntry(); }

std::uint64_t Copier::entriesCopied() const { return impl_->entriesCopied(); }

std::uint64_t Copier::bytesCopied() const { return impl_->bytesCopied(); }

}  // namespace Platform::detail
