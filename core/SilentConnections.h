// Connections that have sent nothing yet: they wait in the listener, on its main loop, until
// their first byte (or their end) arrives, and only then take a place in the connection
// budgets, a thread and their user's front. A silent connection costs its descriptor and a few
// hundred bytes, so its budget is much larger than the others, and it takes no place that a
// served user needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

#include "HelperShared/ServedUser.h"
#include "Platform/Fd.h"

namespace Transport::detail {

// Main loop's thread only. Fair shares as in ConnectionCounts: each user holds at most
// `perUser`; when all `total` are taken, a newcomer takes the place of the oldest silent
// connection among those of the users who hold the most, provided they hold more than the
// newcomer does. So a user's first connection always finds a place, and the one closed is the
// oldest, never the connection that has just arrived.
class SilentConnections {
public:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        uid_t uid;
        Platform::Fd socket;
        HelperShared::ServedUser served;
        Clock::time_point deadline;
    };

    SilentConnections(std::size_t perUser, std::size_t total) : perUser_(perUser), total_(total) {}

    // Whether a new connection of `uid` may wait here (at most by closing another user's).
    bool roomFor(uid_t uid) const;
    // Keeps `waiting` (roomFor must have said yes); the connection displaced to make room, if
    // any, is closed here.
    void add(Waiting waiting);
    bool holds(int socket) const { return bySocket_.count(socket) != 0; }
    // The connection of descriptor `socket`, no longer waiting here; nullopt if it is not.
    std::optional<Waiting> take(int socket);
    // Closes those whose deadline has passed; the earliest deadline left, if any.
    std::optional<Clock::time_point> expire(Clock::time_point now);
    std::size_t size() const { return waiting_.size(); }

private:
    using List = std::list<Waiting>;
    void erase(List::iterator it);

    const std::size_t perUser_;
    const std::size_t total_;
    List waiting_;  // oldest first: each waits the same time, so earliest deadline first too
    std::unordered_map<int, List::iterator> bySocket_;
    std::map<uid_t, std::size_t> held_;
};

}  // namespace Transport::detail
