// File operations run as root on paths that users control. Every path is resolved without
// following a symbolic link, and every change is made on a descriptor that was opened and
// checked first, so that swapping a path component at any moment cannot redirect it.
//
// Errors: an operation that cannot be carried out throws OperationError, whose message is the
// client's answer; inside the layer a step returns 0 or the errno of its first failure, and the
// operation turns that into its OperationError. Nothing is said on standard error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Platform/OperationError.h"
#include "Platform/PinnedParents.h"
#include "Platform/Progress.h"

namespace Platform {

// Asked once the parents are pinned: nullopt lets the operation go on, a message fails it
// with exactly that message.
using Recheck = std::function<std::optional<std::string>(const PinnedParents&)>;

// Threads used for a large tree when an option says 0: the number of cores, at most 8
// (measured: beyond 8 the file systems' own locks give little more; see BENCHMARKS.md).
unsigned defaultThreads();

struct MoveOptions {
    // Threads copying a bundle across file systems (the calling thread included); 0: default.
    unsigned copyThreads = 0;
    // How the copy is made durable before the source is removed, so that a crash cannot lose
    // the bundle.
    enum class Durability {
        // One file: its fsync(). A tree: one syncfs() of the destination's file system after
        // publishing; but when much more than the copy is waiting to be written (another
        // program writing heavily), fsync() of the copy's own files and directories instead,
        // which does not wait for theirs.
        automatic,
        fileSystem,  // always the syncfs()
        ownEntries,  // always the fsync() of every file and directory of the copy
    };
    Durability durability = Durability::automatic;
    // Start each copied file's write-back as soon as it is copied (sync_file_range, from the
    // copying thread), so that the final syncfs finds little left. None: when more than one
    // thread copies (measured: see BENCHMARKS.md).
    std::optional<bool> writeBackPerFile = std::nullopt;
    // The user the bundle is moved for. Across file systems a non-directory with names outside
    // the bundle fails the move unless it is this user's: its copy would be a file of its own,
    // which the chown that follows would hand over. None: no owner is exempt.
    std::optional<uid_t> user = std::nullopt;
    // Counters to keep up to date while working, or none.
    Progress* progress = nullptr;
};

struct ChownOptions {
    // Threads walking a large tree (the calling thread included); 0: default.
    unsigned threads = 0;
    // Entries seen before the walk starts helper threads: a small tree pays no thread start.
    std::size_t entriesBeforeThreads = 100;
    // Counters to keep up to date while working, or none.
    Progress* progress = nullptr;
};

// "mv": moves the item at `source` to `destination`, never replacing an existing item. Across
// file systems the bundle is copied to a hidden staging name, made durable, confirmed to be
// what the source still is (else the move fails and the source is kept), published atomically,
// and only then is the source removed: out of sight first, and only the entries still as they
// were copied; when anything else was found it is kept at the source and the move fails
// saying so. Throws OperationError.
void move(const std::string& source, const std::string& destination, const Recheck& recheck,
          const MoveOptions& options = {});

// "chown": gives the item at `path` and everything below it on the same file system to
// uid:gid. Links are re-owned themselves; a non-directory with several hard links or a device
// node is left alone unless it belongs to `uid` already; for the item itself, as for a link
// there, that is a failure. Failures below the item are ignored; any failure of the item
// itself throws OperationError(EPERM), or ENOENT when it is not there, and leaves everything
// below untouched.
void chownTree(const std::string& path, uid_t uid, gid_t gid, const Recheck& recheck,
               const ChownOptions& options = {});

// Removes the staging items that moves left behind in the directory `dir` (a crash, or a
// removal that failed), and the hidden folders of sources whose removal was cut short:
// root-owned, named with the staging mark, and not held by a move that is running (each holds
// a lock on its staging item). Returns the number removed; a failure
// throws OperationError. Moves also do this in their destination directory before staging.
std::size_t removeStaleStaging(const std::string& dir);

// Where moves across file systems note, while they run, the folders they stage in: `folder`
// (made root's 0700 by the first move that needs it), which should be in memory (/run), so
// that after a stop the next move of the same user (MoveOptions::user) removes what the
// stopped one left, wherever it was. Empty: nothing is noted (the default).
void setMoveNotes(const std::string& folder);
// At start-up, before any batch runs: sweeps the folders that the notes of every stopped move
// name, as each user's next move would, so that a source a stop had put out of sight is back in
// view before anyone looks.
void sweepStoppedMoves();
// At a clean end: removes the folder of notes unless it holds one (of a stopped move).
void removeMoveNotesIfEmpty();

// "touch": sets the modification time of the item at `path` (not a link) to now, leaving the
// access time. Throws OperationError.
void touch(const std::string& path, const Recheck& recheck);

}  // namespace Platform
