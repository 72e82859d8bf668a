#include "MoveNotes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string_view>

#include "DirReader.h"
#include "Internal.h"
#include "Platform/FileOps.h"
#include "Staging.h"

namespace Platform {

namespace {

std::mutex notesMutex;
std::string notesFolder;  // guarded by notesMutex

// The folder of notes, opened; an invalid Fd when none is set or it is not root's and closed.
Fd openNotes() {
    std::string folder;
    {
        const std::lock_guard lock(notesMutex);
        folder = notesFolder;
    }
    if (folder.empty()) return {};
    Fd fd;
    if (detail::openDirectory(folder, fd) != 0) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) return {};
    return fd;
}

std::string notePrefix(uid_t user) { return std::to_string(user) + "."; }

// The two folders a note names, each ending in a NUL; a note longer than two paths is no note.
constexpr std::size_t kMaxNoteBytes = 2 * (PATH_MAX + 1);

}  // namespace

void setMoveNotes(const std::string& folder) {
    const std::lock_guard lock(notesMutex);
    notesFolder = folder;
}

void removeMoveNotesIfEmpty() {
    std::string folder;
    {
        const std::lock_guard lock(notesMutex);
        folder = notesFolder;
    }
    if (!folder.empty()) (void)::rmdir(folder.c_str());  // kept while it holds a note
}

namespace detail {

MoveNote::MoveNote(uid_t user, const std::string& destination, const std::string& source) {
    // Made at the first move that needs it, so that a daemon that moves nothing leaves nothing.
    Fd folder = openNotes();
    if (!folder) {
        std::string path;
        {
            const std::lock_guard lock(notesMutex);
            path = notesFolder;
        }
        if (path.empty() || (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) return;
        folder = openNotes();
        if (!folder) return;
    }
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return;
    std::string name = notePrefix(user);
    for (const unsigned char byte : random) name += "0123456789abcdef"[byte % 16];
    Fd fd(retry([&] {
        return ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) return;
    // Held while the move runs: a sweep leaves a locked note alone.
    const std::string text = destination + '\0' + source + '\0';
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        (void)::unlinkat(folder.get(), name.c_str(), 0);
        return;
    }
    fd_ = std::move(fd);
    name_ = std::move(name);
}

MoveNote::~MoveNote() {
    if (!fd_) return;
    if (const Fd folder = openNotes()) (void)::unlinkat(folder.get(), name_.c_str(), 0);
}

namespace {

// Sweeps the folders of the stopped moves whose notes' names begin with `prefix`.
void sweepNoted(const std::string& prefix) {
    const Fd folder = openNotes();
    if (!folder) return;
    DirReader reader;
    std::string_view entry;
    unsigned char type = DT_UNKNOWN;
    while (reader.next(folder.get(), entry, type) > 0) {
        if (!entry.starts_with(prefix)) continue;
        const std::string name(entry);
        const Fd note(
            retry([&] { return ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!note || ::flock(note.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its move runs
        std::string text(kMaxNoteBytes + 1, '\0');
        const ssize_t n = ::read(note.get(), text.data(), text.size());
        bool swept = n > 0 && static_cast<std::size_t>(n) <= kMaxNoteBytes;
        if (swept) {
            text.resize(static_cast<std::size_t>(n));
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t end = text.find('\0', at);
                if (end == std::string::npos) break;
                Fd dir;
                // A folder that went, or became a link, holds nothing of the move's any more.
                if (openDirectory(text.substr(at, end - at), dir) == 0)
                    swept = swept && sweepStaging(dir.get()).err == 0;
                at = end + 1;
            }
        }
        if (swept || n == 0) (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
}

}  // namespace

void sweepNotedFolders(uid_t user) { sweepNoted(notePrefix(user)); }

}  // namespace detail

void sweepStoppedMoves() { detail::sweepNoted({}); }
}  // namespace Platform
