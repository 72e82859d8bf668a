#include "SourceRecord.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "DepthFirst.h"
#include "Internal.h"
#include "ParallelWalk.h"

namespace Platform::detail {

namespace {

// The change time of an entry can only be trusted to move on when the clock that stamps it
// has ticked; its tick is a few milliseconds, the wait is bounded all the same.
constexpr int kMaxWaits = 100;
constexpr auto kWait = std::chrono::milliseconds(1);

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t nowOf(clockid_t clock) {
    timespec t{};
    (void)::clock_gettime(clock, &t);
    return nanoseconds(t);
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

std::uint64_t fold(std::uint64_t hash, std::uint64_t value) {
    return mix(hash ^ mix(value + 0x9e3779b97f4a7c15ULL));
}

}  // namespace

SourceRecord::SourceRecord() {
    // A key of this move's own: what a user arranges cannot be made to match on purpose.
    if (::getrandom(&key_, sizeof key_, 0) != static_cast<ssize_t>(sizeof key_))
        key_ =
            mix(static_cast<std::uint64_t>(nowOf(CLOCK_MONOTONIC)) ^ static_cast<std::uint64_t>(::getpid()));
}

void SourceRecord::start() {
    start_ = nowOf(CLOCK_REALTIME);
    for (int i = 0; i < kMaxWaits && nowOf(CLOCK_REALTIME_COARSE) <= start_; ++i)
        std::this_thread::sleep_for(kWait);
}

std::uint64_t SourceRecord::idHash(const struct stat& st) const {
    return fold(fold(key_, st.st_dev), st.st_ino);
}

// A directory is known by its identity at its place: its own change time moves with every
// name added or removed in it (by the removal too), and what it holds is judged entry by entry.
std::uint64_t SourceRecord::entryHash(std::uint64_t place, const struct stat& st) const {
    std::uint64_t hash = fold(fold(key_, place), idHash(st));
    if (S_ISDIR(st.st_mode)) return fold(hash, S_IFDIR);
    hash = fold(hash, st.st_mode);
    hash = fold(hash, static_cast<std::uint64_t>(nanoseconds(st.st_ctim)));
    return fold(hash, static_cast<std::uint64_t>(st.st_size));
}

std::uint64_t SourceRecord::nameHash(std::string_view name) const {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, then keyed
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return fold(key_, hash);
}

std::uint64_t SourceRecord::placeOf(const struct stat& dir, std::uint64_t nameHash) const {
    return fold(idHash(dir), nameHash);
}

// A non-directory changed after the start was changed during the move: it is recorded as
// something it can never be found to be again. (A directory changed meanwhile fails the
// confirmation by its own change time, recorded by recordDirectory.)
void SourceRecord::record(Batch& batch, std::uint64_t place, const struct stat& st) const {
    const std::uint64_t hash = entryHash(place, st);
    batch.entries.push_back(!S_ISDIR(st.st_mode) && nanoseconds(st.st_ctim) > start_ ? ~hash : hash);
}

void SourceRecord::recordDirectory(Batch& batch, const struct stat& st, std::uint64_t names) const {
    const std::int64_t ctime = nanoseconds(st.st_ctim);
    batch.directories.push_back({idHash(st), ctime > start_ ? INT64_MIN : ctime, names});
}

bool SourceRecord::add(Batch& batch) {
    {
        const std::lock_guard lock(mutex_);
        // Every entry has one hash of its place, directories included (all but the source's own).
        if (all_.entries.size() + batch.entries.size() > kMaxEntries) return false;
        all_.entries.insert(all_.entries.end(), batch.entries.begin(), batch.entries.end());
        all_.directories.insert(all_.directories.end(), batch.directories.begin(), batch.directories.end());
    }
    batch.entries.clear();
    batch.directories.clear();
    return true;
}

void SourceRecord::seal() {
    const std::lock_guard lock(mutex_);
    std::sort(all_.entries.begin(), all_.entries.end());
    std::sort(all_.directories.begin(), all_.directories.end(),
              [](const Batch::Directory& a, const Batch::Directory& b) { return a.id < b.id; });
}

bool SourceRecord::holds(std::uint64_t place, const struct stat& st) const {
    return std::binary_search(all_.entries.begin(), all_.entries.end(), entryHash(place, st));
}

const SourceRecord::Batch::Directory* SourceRecord::findDirectory(const struct stat& st) const {
    const std::uint64_t id = idHash(st);
    const auto found =
        std::lower_bound(all_.directories.begin(), all_.directories.end(), id,
                         [](const Batch::Directory& d, std::uint64_t value) { return d.id < value; });
    return found != all_.directories.end() && found->id == id ? &*found : nullptr;
}

bool SourceRecord::holdsDirectory(const struct stat& st, std::uint64_t names) const {
    const Batch::Directory* directory = findDirectory(st);
    return directory != nullptr && directory->ctime == nanoseconds(st.st_ctim) && directory->names == names;
}

bool SourceRecord::mayRemove(std::uint64_t place, const struct stat& st) {
    if (holds(place, st)) {
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
            const std::lock_guard lock(mutex_);
            linked_.emplace(idHash(st), st.st_ctim);
            anyLinked_.store(true, std::memory_order_release);
        }
        return true;
    }
    if (S_ISDIR(st.st_mode) || !anyLinked_.load(std::memory_order_acquire)) return false;
    struct stat recorded = st;
    {
        const std::lock_guard lock(mutex_);
        const auto found = linked_.find(idHash(st));
        if (found == linked_.end()) return false;
        recorded.st_ctim = found->second;
    }
    return holds(place, recorded);
}

namespace {

// One entry of a directory compared with the record: its state at its place, and for a
// directory the one opened under its name, which `sub` then holds (closed for anything else).
// Adds the entry's name to the directory's digest `names`; false at the first difference.
bool entryAsRecorded(const SourceRecord& record, const Attr& root, int dir, const struct stat& dirStat,
                     std::uint64_t& names, std::string_view entryName, Fd& sub, Attr& opened) {
    sub.reset();
    const std::uint64_t nameHash = record.nameHash(entryName);
    names += nameHash;
    const std::string name(entryName);
    Attr attr;
    if (attrAt(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, attr) != 0 ||
        !record.holds(record.placeOf(dirStat, nameHash), attr.st))
        return false;
    if (!S_ISDIR(attr.st.st_mode)) return true;
    sub.reset(retry([&] { return ::openat(dir, name.c_str(), kWalkDirFlags | O_NOATIME); }));
    return sub && attrOf(sub.get(), opened) == 0 && sameItem(opened, attr) && sameMount(opened, root);
}

// Walks the source again, comparing what it finds with the record; stops at the first
// difference by throwing Changed.
struct Confirmer : WalkDefaults {
    struct Extra {
        std::uint64_t names = 0;  // digest of the names read so far
    };
    using Walk = DepthFirst<Confirmer>;
    struct Changed {
        std::string path;
    };

    const SourceRecord& record;
    const Attr& root;
    Walk* walk = nullptr;

    [[noreturn]] void changed(std::string_view name) { throw Changed{walk->relativePath("", name)}; }

    bool enter(Walk::Level& parent, std::string_view entryName, unsigned char, Walk::Child& child) {
        if (!entryAsRecorded(record, root, parent.fd.get(), parent.attr.st, parent.extra.names, entryName,
                             child.fd, child.attr))
            changed(entryName);
        return static_cast<bool>(child.fd);
    }
    void leave(Walk::Level& level) {
        if (!record.holdsDirectory(level.attr.st, level.extra.names)) changed({});
    }
    [[noreturn]] void failed(int, Walk::Level&) { changed({}); }
};

// The same comparison by several threads, one directory per job; it only tells whether there
// is a difference (a job's walk does not know its directory's path).
struct ParallelConfirmer : WalkDefaults {
    struct Extra {
        std::uint64_t names = 0;
    };
    using Walk = DepthFirst<ParallelConfirmer>;
    struct Changed {};

    const SourceRecord& record;
    const Attr& root;
    ParallelWalk<ParallelConfirmer>* walk = nullptr;

    bool enter(Walk::Level& parent, std::string_view entryName, unsigned char, Walk::Child& child) {
        walk->addUnits(1);
        Fd sub;
        Attr opened;
        if (!entryAsRecorded(record, root, parent.fd.get(), parent.attr.st, parent.extra.names, entryName,
                             sub, opened))
            throw Changed{};
        if (!sub) return false;
        return walk->share(std::move(sub), opened, parent.depth + 1, child);
    }
    void leave(Walk::Level& level) {
        if (!record.holdsDirectory(level.attr.st, level.extra.names)) throw Changed{};
    }
    [[noreturn]] void failed(int, Walk::Level&) { throw Changed{}; }
};

}  // namespace

bool SourceRecord::changed(int rootFd, const Attr& attr, unsigned threads) const {
    Fd root(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!root) return true;
    ParallelConfirmer confirmer{{}, *this, attr};
    ParallelWalk<ParallelConfirmer> walk(confirmer, threads, kUnitsBeforeThreads, kWalkDirFlags | O_NOATIME);
    confirmer.walk = &walk;
    try {
        walk.run(std::move(root), attr);
    } catch (const ParallelConfirmer::Changed&) {
        return true;
    }
    return false;
}

std::optional<std::string> SourceRecord::firstChange(int rootFd, const Attr& attr) const {
    Fd root(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!root) return std::string();
    Confirmer confirmer{{}, *this, attr};
    Confirmer::Walk walk(confirmer, kWalkDirFlags | O_NOATIME);
    confirmer.walk = &walk;
    try {
        walk.run(std::move(root), attr, {}, 0);
    } catch (const Confirmer::Changed& change) {
        return change.path;
    }
    return std::nullopt;
}

}  // namespace Platform::detail
