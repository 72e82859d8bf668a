// What the copy of a move read of its source: each entry's identity and change time, each
// file's size and each directory's names. Before the copy is published the source is
// confirmed to be still that; afterwards only entries that are still that are removed.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Walk.h"

namespace Platform::detail {

class SourceRecord {
public:
    // Entries recorded by one thread, handed over with add().
    struct Batch {
        std::vector<std::uint64_t> entries;  // a keyed hash of each non-directory's state
        struct Directory {
            std::uint64_t id;  // a keyed hash of its identity
            std::int64_t ctime;
            std::uint64_t names;
        };
        std::vector<Directory> directories;
    };
    // Batches hold at most this many entries before they are handed over.
    static constexpr std::size_t kBatchEntries = 4096;
    // Entries of one source at most: the record takes 8 bytes each (twice that while it grows).
    static constexpr std::size_t kMaxEntries = 4 * 1024 * 1024;

    SourceRecord();

    // Called before the copy reads anything: from here on, a change to the source has a change
    // time later than the start. Waits until the clock that stamps change times has passed the
    // start (at most one tick of it), so that nothing changed before the move counts as a change.
    void start();

    void record(Batch& batch, const struct stat& st) const;
    // `names` is the digest of the directory's names (namesDigest over each of them).
    void recordDirectory(Batch& batch, const struct stat& st, std::uint64_t names) const;
    std::uint64_t nameHash(std::string_view name) const;
    // Thread-safe; empties `batch`. False when the record would hold more than kMaxEntries.
    bool add(Batch& batch);
    // Sorts what was recorded; record() and add() are not called after it.
    void seal();

    // Whether any entry of the source item `root` (open, seen as `attr`) is not as recorded, by
    // up to `threads` threads.
    bool changed(int root, const Attr& attr, unsigned threads) const;
    // The path (below the source, "" for the source itself) of the first entry of the source
    // item `root` (open, seen as `attr`) that is not as recorded, or nullopt when none.
    std::optional<std::string> firstChange(int root, const Attr& attr) const;
    // Whether the non-directory `st` is as it was recorded.
    bool holds(const struct stat& st) const;
    // Whether the directory `st` is as it was recorded, with `names` its names now.
    bool holdsDirectory(const struct stat& st, std::uint64_t names) const;
    // For the removal of the source, from several threads: whether the entry `st` may go. A
    // directory if it was recorded (what it holds is judged entry by entry); a non-directory if
    // it is as recorded, or if it is a file of several names of which one was judged so (the
    // removal of a name changes the file's change time).
    bool mayRemove(const struct stat& st);

private:
    std::uint64_t entryHash(const struct stat& st) const;
    std::uint64_t idHash(const struct stat& st) const;
    const Batch::Directory* findDirectory(const struct stat& st) const;

    std::uint64_t key_;
    std::int64_t start_ = 0;  // nanoseconds of the real-time clock
    std::mutex mutex_;
    Batch all_;  // guarded until seal()
    std::atomic<bool> anyLinked_{false};
    std::unordered_set<std::uint64_t>
        linked_;  // identities of files with several names judged as recorded; guarded
};

}  // namespace Platform::detail
