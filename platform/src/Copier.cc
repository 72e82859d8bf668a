// The copier of a move across file systems: many files at once, each directory's entries made
// by one thread, large files in ranges by several, owners, modes, times, extended attributes,
// links and hard links kept.

#include "Copier.h"

#include <fcntl.h>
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
#include <unordered_set>
#include <utility>

#include "WorkPool.h"

namespace Platform::detail {

namespace {

// The most bytes one call copies: large enough to keep system calls few, small enough that
// a failing destination is noticed soon.
constexpr std::size_t kCopyChunkBytes = 8 * 1024 * 1024;
constexpr std::size_t kReadWriteBufferBytes = 256 * 1024;
constexpr std::size_t kBytesPerUnit = 64 * 1024;
// Queued jobs hold descriptors (two each); beyond this many, the thread that finds an entry
// copies it at once, so a wide tree cannot exhaust descriptors.
constexpr std::size_t kMostQueuedJobs = 256;
// Files with names still to be met (each holds a descriptor of its copy until they are).
constexpr std::size_t kMostOpenLinkGroups = 4096;
// Files of at least this size are copied by whichever thread is free.
constexpr std::size_t kFileJobBytes = 256 * 1024;
// Files of at least this size are copied in ranges of kRangeBytes by several threads at once
// (4 MiB ranges measured a few percent faster than 8 MiB for one file of 100 MB or 1 GB).
constexpr std::size_t kRangedFileBytes = 32 * 1024 * 1024;
constexpr std::size_t kRangeBytes = 4 * 1024 * 1024;

enum class CopyMethod { copyFileRange, sendFile, readWrite };

bool unsupported(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

class Copier::Impl {
public:
    Impl(const Attr& srcRoot, const std::string& context, const MoveOptions& options, SourceRecord& record)
        : srcRoot_(srcRoot),
          record_(record),
          context_(context),
          options_(options),
          threads_(options.copyThreads == 0 ? defaultThreads() : options.copyThreads),
          writeBackPerFile_(options.writeBackPerFile.value_or(threads_ > 1)),
          pool_(threads_, kUnitsBeforeThreads) {}

    // Copies the children of the directory `src` into `dst`, every directory's mode and times
    // but those of `dst` itself included; throws OperationError.
    void copyChildren(Fd src, Fd dst) {
        auto job = std::make_shared<DirJob>(DirJob{std::move(src), std::move(dst), srcRoot_, {}, 0, true});
        pool_.push([this, job] { copyDirectory(*job); });
        pool_.run();
        checkLinks();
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
            if (n == 0) break;  // the file shrank
            done += static_cast<std::size_t>(n);
        }
        countBytes(done);
    }

    std::uint64_t bytesCopied() const { return bytesCopied_.load(std::memory_order_relaxed); }

    void countBytes(std::size_t bytes) {
        bytesCopied_.fetch_add(bytes, std::memory_order_relaxed);
        if (options_.progress != nullptr)
            options_.progress->bytesDone.fetch_add(bytes, std::memory_order_relaxed);
    }

    std::uint64_t entriesCopied() const { return entries_.load(std::memory_order_relaxed); }

    void countEntry() {
        entries_.fetch_add(1, std::memory_order_relaxed);
        if (options_.progress != nullptr)
            options_.progress->entriesDone.fetch_add(1, std::memory_order_relaxed);
    }

private:
    using SharedFd = std::shared_ptr<Fd>;

    struct RangedFile {
        RangedFile(SharedFd source, SharedFd copy, const struct stat& attributes, std::size_t ranges)
            : src(std::move(source)), dst(std::move(copy)), st(attributes), left(ranges) {}
        SharedFd src;
        SharedFd dst;
        struct stat st;
        std::atomic<std::size_t> left;  // ranges not yet copied; the last one finishes the file
    };

    void copyRange(RangedFile& file, std::size_t index) {
        const std::size_t size = static_cast<std::size_t>(file.st.st_size);
        const off_t start = static_cast<off_t>(index * kRangeBytes);
        const std::size_t length = std::min(kRangeBytes, size - index * kRangeBytes);
        off_t in = start;
        off_t out = start;
        std::size_t done = 0;
        // Between file systems without a common copy_file_range, sendfile from an offset to an
        // open file description of this range's own (its position is this range's).
        Fd own;
        while (done < length) {
            ssize_t n = -1;
            if (!own && !positionalUnsupported_.load(std::memory_order_relaxed)) {
                n = retry([&] {
                    return ::copy_file_range(file.src->get(), &in, file.dst->get(), &out, length - done, 0);
                });
                if (n < 0 && unsupported(errno)) {
                    positionalUnsupported_.store(true, std::memory_order_relaxed);
                    continue;
                }
            } else if (own || (own = openOwn(*file.dst, start))) {
                n = retry([&] { return ::sendfile(own.get(), file.src->get(), &in, length - done); });
            }
            if (n < 0) fail(errno, context_);
            if (n == 0) break;  // the file shrank
            done += static_cast<std::size_t>(n);
        }
        countBytes(done);
        // A large file's write-back starts range by range, while the other ranges are copied.
        if (writeBackPerFile_)
            (void)::sync_file_range(file.dst->get(), start, static_cast<off_t>(done), SYNC_FILE_RANGE_WRITE);
        if (file.left.fetch_sub(1, std::memory_order_acq_rel) == 1)
            finishFile(file.src->get(), file.dst->get(), file.st);
    }

    // A new open file description of the copy `dst`, positioned at `at`.
    Fd openOwn(const Fd& dst, off_t at) {
        Fd fd(retry([&] { return ::open(procPath(dst.get()).c_str(), O_WRONLY | O_CLOEXEC); }));
        if (!fd || ::lseek(fd.get(), at, SEEK_SET) != at) fail(errno, context_);
        return fd;
    }

    void finishFile(int src, int dst, const struct stat& st) {
        copyMetadata(src, dst, st, true);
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

    // A file of several names, counted by its identity over the whole copy: each of its names
    // (its directory's identity and the name) counts once, however often it is met.
    struct LinkGroup {
        Fd copy;  // the first copy's descriptor, to link the other names to
        nlink_t links;
        uid_t owner;
        std::string rel;
        std::unordered_set<std::uint64_t> names;  // the names met
    };
    using Identity = std::pair<dev_t, ino_t>;
    struct IdentityHash {
        std::size_t operator()(const Identity& id) const {
            return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.first) * 0x9e3779b97f4a7c15ULL ^
                                              id.second);
        }
    };

    struct Visitor {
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
                copier.record_.add(seen);
            if (level.depth == 0 && job.root) return;
            copier.finishDirectory(level.extra.dst.get(), level.attr.st);
        }
        void left(Walk::Level&, const std::string&, const Attr&) {}
        int reopen(Walk::Level& parent, Walk::Level& child) {
            return reopenParent(child.extra.dst.get(), parent.extra.dstAttr, parent.extra.dst);
        }
        void evict(Walk::Level& level) { level.extra.dst.reset(); }
        [[noreturn]] void failed(int err, Walk::Level& level) {
            if (err == ENAMETOOLONG)
                fail(err, copier.context_,
                     "the bundle is deeper than " + std::to_string(kMostDepth) + " levels at " +
                         walk->relativePath(job.rel, level.name));
            if (err == EAGAIN) fail(err, copier.context_, job.rel + " changed while it was being copied");
            fail(err, copier.context_);
        }
    };

    void copyDirectory(DirJob& job) {
        Visitor visitor{*this, job};
        Visitor::Walk walk(visitor);
        visitor.walk = &walk;
        Attr dstAttr;
        if (const int err = attrOf(job.dst.get(), dstAttr); err != 0) fail(err, context_);
        walk.run(std::move(job.src), job.srcAttr, {std::move(job.dst), dstAttr, 0}, job.depth);
        record_.add(visitor.seen);
    }

    bool copyEntry(Visitor& visitor, Visitor::Walk::Level& parent, const std::string& name,
                   Visitor::Walk::Child& child) {
        countEntry();
        parent.extra.names += record_.nameHash(name);
        const Visitor::Walk& walk = *visitor.walk;
        const DirJob& job = visitor.job;
        const int srcDir = parent.fd.get();
        const int dstDir = parent.extra.dst.get();
        Attr attr;
        if (const int err = attrAt(srcDir, name.c_str(), AT_SYMLINK_NOFOLLOW, attr); err != 0)
            fail(err, context_);
        const struct stat& st = attr.st;
        auto rel = [&] { return walk.relativePath(job.rel, name); };
        if (!sameMount(attr, srcRoot_)) fail(EXDEV, context_, rel() + " is on another file system");
        if (S_ISDIR(st.st_mode)) {
            Fd src(retry([&] { return ::openat(srcDir, name.c_str(), kWalkDirFlags); }));
            Attr opened;
            if (!src || attrOf(src.get(), opened) != 0) fail(errno, context_);
            if (!sameItem(opened, attr)) fail(EAGAIN, context_, rel() + " changed while it was being copied");
            if (parent.depth + 1 >= kMostDepth)
                fail(ENAMETOOLONG, context_,
                     "the bundle is deeper than " + std::to_string(kMostDepth) + " levels at " + rel());
            if (::mkdirat(dstDir, name.c_str(), 0700) != 0) fail(errno, context_);
            Fd dst(retry([&] { return ::openat(dstDir, name.c_str(), kWalkDirFlags); }));
            if (!dst) fail(errno, context_);
            copyMetadata(src.get(), dst.get(), opened.st, false);
            pool_.addUnits(1);
            if (pool_.waiting() < kMostQueuedJobs) {
                auto sub = std::make_shared<DirJob>(
                    DirJob{std::move(src), std::move(dst), opened, rel(), parent.depth + 1, false});
                pool_.push([this, sub] { copyDirectory(*sub); });
                return false;
            }
            Attr dstAttr;
            if (const int err = attrOf(dst.get(), dstAttr); err != 0) fail(err, context_);
            child.fd = std::move(src);
            child.attr = opened;
            child.extra = {std::move(dst), dstAttr, 0};
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            copyFile(srcDir, dstDir, name, attr, rel, parent.attr.st, visitor.seen);
        } else if (S_ISLNK(st.st_mode)) {
            copyLink(srcDir, dstDir, name, rel, visitor.seen);
        } else {
            fail(EOPNOTSUPP, context_, "cannot move the device node, FIFO or socket " + rel());
        }
        reached(testing::Moment::copiedEntry, name);
        return false;
    }

    // Creates the copy of the regular file `name` of `srcDir` (seen as `attr`) in `dstDir` on
    // this thread; its data and metadata are copied here or by another thread.
    template <typename Rel>
    void copyFile(int srcDir, int dstDir, const std::string& name, const Attr& attr, const Rel& rel,
                  const struct stat& dirSt, SourceRecord::Batch& seen) {
        const struct stat& st = attr.st;
        const std::uint64_t nameKey = st.st_nlink > 1 ? nameKeyOf(dirSt, name) : 0;
        if (st.st_nlink > 1 && linkToEarlierCopy(dstDir, name, st, nameKey)) return;
        auto src = std::make_shared<Fd>(retry([&] { return ::openat(srcDir, name.c_str(), kSrcFileFlags); }));
        Attr opened;
        if (!*src || attrOf(src->get(), opened) != 0) fail(errno, context_);
        if (!S_ISREG(opened.st.st_mode) || !sameItem(opened, attr))
            fail(EAGAIN, context_, rel() + " changed while it was being copied");
        auto dst = std::make_shared<Fd>(retry([&] {
            return ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!*dst) fail(errno, context_);
        record_.record(seen, opened.st);
        if (opened.st.st_nlink > 1) rememberLinkGroup(*dst, opened.st, rel(), nameKeyOf(dirSt, name));
        const std::size_t size = static_cast<std::size_t>(opened.st.st_size);
        pool_.addUnits(1 + size / kBytesPerUnit);
        const struct stat fileStat = opened.st;
        // Small files are copied by the thread that makes their directory: handing each to
        // another thread costs more (wake-ups, the shared descriptor table) than it saves.
        if (size >= kFileJobBytes && pool_.waiting() < kMostQueuedJobs) {
            pool_.push([this, src, dst, fileStat] { copyFileData(src, dst, fileStat); });
            return;
        }
        copyFileData(src, dst, fileStat);
    }

    // Data, metadata and the start of write-back of one file: by this thread, or for a large
    // file in ranges by every thread that is free.
    void copyFileData(const SharedFd& src, const SharedFd& dst, const struct stat& st) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        if (size < kRangedFileBytes || threads_ < 2) {
            copyData(src->get(), dst->get(), size);
            finishFile(src->get(), dst->get(), st);
            return;
        }
        const std::size_t ranges = (size + kRangeBytes - 1) / kRangeBytes;
        auto file = std::make_shared<RangedFile>(src, dst, st, ranges);
        for (std::size_t i = 1; i < ranges; ++i) {
            if (pool_.waiting() < kMostQueuedJobs)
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
        pool_.push([this, src, dst, st] { copyFileData(src, dst, st); });
        pool_.run();
    }

private:
    // Several names of one inode inside the bundle stay one inode with several names.
    std::uint64_t nameKeyOf(const struct stat& dirSt, const std::string& name) const {
        return record_.nameHash(std::to_string(dirSt.st_dev) + ":" + std::to_string(dirSt.st_ino) + "/" +
                                name);
    }

    bool linkToEarlierCopy(int dstDir, const std::string& name, const struct stat& st,
                           std::uint64_t nameKey) {
        std::lock_guard lock(linksMutex_);
        auto found = links_.find({st.st_dev, st.st_ino});
        if (found == links_.end()) return false;
        LinkGroup& group = found->second;
        if (::linkat(AT_FDCWD, procPath(group.copy.get()).c_str(), dstDir, name.c_str(), AT_SYMLINK_FOLLOW) !=
            0)
            fail(errno, context_);
        group.names.insert(nameKey);
        if (group.names.size() >= group.links) links_.erase(found);  // every name is inside
        return true;
    }

    void rememberLinkGroup(const Fd& copy, const struct stat& st, std::string rel, std::uint64_t nameKey) {
        Fd link(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
        if (!link) fail(errno, context_);
        std::lock_guard lock(linksMutex_);
        if (links_.size() >= kMostOpenLinkGroups)
            fail(EMLINK, context_,
                 "more than " + std::to_string(kMostOpenLinkGroups) +
                     " files in the bundle have names outside it");
        links_.emplace(Identity{st.st_dev, st.st_ino},
                       LinkGroup{std::move(link), st.st_nlink, st.st_uid, std::move(rel), {nameKey}});
    }

    // A file with names outside the bundle would arrive as a file of its own, which the chown
    // that follows the move hands over: unless it is the user's already, the move is refused.
    void checkLinks() {
        std::lock_guard lock(linksMutex_);
        const LinkGroup* first = nullptr;
        for (const auto& [inode, group] : links_) {
            if (options_.user && group.owner == *options_.user) continue;
            if (first == nullptr || group.rel < first->rel) first = &group;
        }
        if (first != nullptr)
            fail(EPERM, context_,
                 first->rel + " has hard links outside the bundle and belongs to another user");
    }

    // A link is copied as a link: its target text, owner and times, read from the link that
    // was opened (O_PATH), so a swap cannot mix two links.
    template <typename Rel>
    void copyLink(int srcDir, int dstDir, const std::string& name, const Rel& rel,
                  SourceRecord::Batch& seen) {
        Fd link(retry([&] { return ::openat(srcDir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        struct stat st;
        if (!link || ::fstat(link.get(), &st) != 0) fail(errno, context_);
        if (!S_ISLNK(st.st_mode)) fail(EAGAIN, context_, rel() + " changed while it was being copied");
        record_.record(seen, st);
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

    const Attr srcRoot_;
    SourceRecord& record_;
    const std::string& context_;
    const MoveOptions& options_;
    const unsigned threads_;
    const bool writeBackPerFile_;
    std::atomic<CopyMethod> method_{CopyMethod::copyFileRange};
    std::atomic<bool> positionalUnsupported_{false};
    std::atomic<std::uint64_t> bytesCopied_{0};
    std::atomic<std::uint64_t> entries_{0};
    std::mutex linksMutex_;
    std::unordered_map<Identity, LinkGroup, IdentityHash> links_;  // names still to be met, guarded
    WorkPool pool_;
};

Copier::Copier(const Attr& srcRoot, const std::string& context, const MoveOptions& options,
               SourceRecord& record)
    : impl_(std::make_unique<Impl>(srcRoot, context, options, record)) {}

Copier::~Copier() = default;

void Copier::copyChildren(Fd src, Fd dst) { impl_->copyChildren(std::move(src), std::move(dst)); }

void Copier::copySingleFile(Fd src, Fd dst, const struct stat& st) {
    impl_->copySingleFile(std::make_shared<Fd>(std::move(src)), std::make_shared<Fd>(std::move(dst)), st);
}

void Copier::finishRoot(int src, int dst, const struct stat& st) { impl_->copyMetadata(src, dst, st, true); }

void Copier::countEntry() { impl_->countEntry(); }

std::uint64_t Copier::entriesCopied() const { return impl_->entriesCopied(); }

std::uint64_t Copier::bytesCopied() const { return impl_->bytesCopied(); }

namespace {

// Counts what a copy of the tree below `dir` will do, for the progress counters.
struct Counter {
    struct Extra {};
    using Walk = DepthFirst<Counter>;
    const Attr& root;
    const std::stop_token stop;  // the copy is over: the totals are wanted no more
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    bool enter(Walk::Level& parent, std::string_view entryName, unsigned char type, Walk::Child& child) {
        if (stop.stop_requested()) return false;
        ++entries;
        const std::string name(entryName);
        if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) return false;
        if (type == DT_DIR) {
            child.fd.reset(retry([&] { return ::openat(parent.fd.get(), name.c_str(), kWalkDirFlags); }));
            return child.fd && attrOf(child.fd.get(), child.attr) == 0 && sameMount(child.attr, root);
        }
        Attr attr;
        if (attrAt(parent.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, attr) == 0 && S_ISREG(attr.st.st_mode))
            bytes += static_cast<std::uint64_t>(attr.st.st_size);
        return false;
    }
    void leave(Walk::Level&) {}
    void left(Walk::Level&, const std::string&, const Attr&) {}
    int reopen(Walk::Level&, Walk::Level&) { return 0; }
    void evict(Walk::Level&) {}
    void failed(int, Walk::Level&) {}
};

}  // namespace

void countInto(Progress& progress, int dir, const Attr& attr, std::stop_token stop) {
    Fd root(retry([&] { return ::openat(dir, ".", kWalkDirFlags); }));
    if (!root) return;
    Counter counter{attr, std::move(stop)};
    Counter::Walk walk(counter);
    walk.run(std::move(root), attr, {}, 0);
    if (counter.stop.stop_requested()) return;
    progress.entriesTotal.store(1 + counter.entries, std::memory_order_relaxed);
    progress.bytesTotal.store(counter.bytes, std::memory_order_relaxed);
}

}  // namespace Platform::detail
