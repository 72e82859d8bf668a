// Notes of the moves across file systems that are running, kept in a folder only root can reach
// in memory (/run), so that what a stopped move leaves in a user's folder is found at that
// user's next move, wherever it goes: a note names the folders a move stages in, and holds a
// lock while its move runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "Platform/Fd.h"

namespace Platform::detail {

// The note of one move of `user` staging in the folders `destination` and `source`, written at
// construction and removed at destruction; nothing when no folder of notes is set.
class MoveNote {
public:
    MoveNote(uid_t user, const std::string& destination, const std::string& source);
    ~MoveNote();
    MoveNote(const MoveNote&) = delete;
    MoveNote& operator=(const MoveNote&) = delete;

private:
    Fd fd_;
    std::string name_;
};

// Sweeps the folders that the notes of `user`'s stopped moves name (see sweepStaging), and
// removes each note once its folders are swept. Notes of running moves are left alone.
void sweepNotedFolders(uid_t user);

}  // namespace Platform::detail
