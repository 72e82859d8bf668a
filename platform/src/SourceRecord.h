// What the copy of a move read of its source: each entry's place (its directory's identity and
// its name) and identity, each non-directory's change time, mode and size, and each
// directory's change time and names. Before the copy is published the source is confirmed to
// be still that; afterwards only entries that are still that, where they were, are removed.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Attr.h"

namespace Platform::detail {

class SourceRecord {
public:
    // Entries recorded by one thread, handed over with add().
    struct Batch {
        std::vector<std::uint64_t> entries;  // a keyed hash of each entry's place and state
        struct Directory {
            std::uint64_t id;  // a keyed hash of its identity
            std::int64_t ctime;
            std::uint64_t names;
        };
        std::vector<Directory> directories;
    };
    // Batches hold at most this many entries before they are handed over.
    static constexpr std::size_t kBatchEntries = 4096;
    // Entries of one source at most: the record takes 8 bytes each, 32 for a directory (twice
    // that while it grows).
    static constexpr std::size_t kMaxEntries = 4 * 1024 * 1024;
    // The place of the source item itself, which has no directory in the record.
    static constexpr std::uint64_t kSourcePlace = 0;

    SourceRecord();

    // Called before the copy reads anything: from here on, a change to the source has a change
    // time later than the start. Waits until the clock that stamps change times has passed the
    // start (at most one tick of it), so that nothing changed before the move counts as a change.
    void start();

    // The entry `st` found at `place` (placeOf its directory and name, or kSourcePlace).
    void record(Batch& batch, std::uint64_t place, const struct stat& st) const;
    // What the directory `st` holds: `names` is the sum of nameHash over its names.
    void recordDirectory(Batch& batch, const struct stat& st, std::uint64_t names) const;
    std::uint64_t nameHash(std::string_view name) const;
    // The place of the entry named `nameHash` in the directory `dir`.
    std::uint64_t placeOf(const struct stat& dir, std::uint64_t nameHash) const;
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
    // Whether the entry `st` is at `place` as it was recorded there (a directory: the same one).
    bool holds(std::uint64_t place, const struct stat& st) const;
    // Whether the directory `st` is as it was recorded, with `names` its names now.
    bool holdsDirectory(const struct stat& st, std::uint64_t names) const;
    // For the removal of the source, from several threads: whether the entry `st`, found at
    // `place`, may go. Only if it holds there: a directory by its identity (what it holds is
    // judged entry by entry), a non-directory by its state too; for a file of several names of
    // which one was judged so, with the change time it had then (the removal of a name changes
    // it). An entry renamed, exchanged or moved elsewhere in the tree is not at its place.
    bool mayRemove(std::uint64_t place, const struct stat& st);

private:
    std::uint64_t entryHash(std::uint64_t place, const struct stat& st) const;
    std::uint64_t idHash(const struct stat& st) const;
    const Batch::Directory* findDirectory(const struct stat& st) const;

    std::uint64_t key_;
    std::int64_t start_ = 0;  // nanoseconds of the real-time clock
    std::mutex mutex_;
    Batch all_;  // guarded until seal()
    std::atomic<bool> anyLinked_{false};
    // Files with several names judged as recorded: identity -> the change time recorded; guarded.
    std::unordered_map<std::uint64_t, timespec> linked_;
};

}  // namespace Platform::detail
