// The check of one bundle after a round: is what was found a fate the model allows?
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Soak.h"
#include "World.h"

namespace Soak {

enum class Done { no, yes, perhaps };

struct Expect {
    Done chown = Done::no;
    uid_t chownUid = 0;
    Done touch = Done::no;
    int64_t touchAfterNs = 0;  // a touch sets a time no earlier than this
    bool checkHoles = false;
    // The move was done, but what changed in the source after the copy read it was kept in
    // view at the source's place: this remainder (null when none was found).
    const Tree* kept = nullptr;
    bool keptAnswer = false;
    // What was kept is what a kill left of the removal: entries as copied may be among it.
    bool keptPartly = false;
    // The published copy of a move cut between publishing it and putting its source out of
    // sight: it shows what the copy read, some prefix of the changes, confirmed or not.
    bool copyOfSource = false;
};

// Empty when `found` is `before` with a prefix of `records` applied (every confirmed one
// among it) and the chown and touch of `expect`; otherwise what differs. With a kept
// remainder, `found` may be any prefix (what the copy read), the remainder holds only what
// differs from it, and the two together hold every confirmed change.
std::vector<std::string> checkBundle(const World& world, const Bundle& before, const Tree& found,
                                     const std::vector<Record>& records, const Expect& expect);

}  // namespace Soak
