// The connection budgets: how many connections each user, and everyone together, may hold
// open, before and after their first request passed the signature gate.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Transport::detail {

// Open connections per user and in all, shared by a listener and its connection threads.
// A connection first holds a place in the budget of connections that have not yet
// passed the signature gate, and moves to the budget of admitted ones with its first
// request from a verified sender. Touched when a connection begins, passes the gate or
// ends, and around each request it handles (one uncontended lock each way).
//
// Fair shares: each user may hold only an eighth of each budget. When the admitted budget
// is full, a connection passing the gate takes the place of the admitted connection that
// has been quiet longest (no request being handled, so no batch running and no reply
// waiting) among those of the user who holds the most, provided that user holds more than
// the newcomer. When every such connection is busy, a user's first admitted connection is
// let in all the same, up to twice the budget: as many accounts as the budget has places
// cannot keep one more out, whatever their connections do.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
    using Clock = std::chrono::steady_clock;
    // One connection's place; it may be closed to make room for another user's.
    struct Place {
        uid_t uid;
        int socket;  // the connection's; its slot leaves the lists before the socket closes
        bool evicted = false;
        bool busy = false;             // a request is being handled
        Clock::time_point quietSince;  // admitted ones: since the end of their last request
    };
    using Places = std::list<Place>;

public:
    struct Limits {
        std::size_t perUser;
        std::size_t total;
    };

    // Held by a connection for its whole life; gives its place back when destroyed.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionCounts> counts, uid_t uid, Places::iterator place)
            : counts_(std::move(counts)), uid_(uid), place_(place) {}
        Slot(Slot&&) = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

        bool verified() const { return verified_; }
        // Moves the place to the admitted budget; false when that is full (and no place
        // could be made) or the connection was closed to make room for another user's.
        bool promote();
        // Around the handling of each request: an admitted connection is not closed to make
        // room while it handles one. False when it was closed already: the request is then
        // not to be handled.
        bool beginRequest();
        void endRequest();

    private:
        std::shared_ptr<ConnectionCounts> counts_;
        uid_t uid_;
        Places::iterator place_;
        bool verified_ = false;
    };

    ConnectionCounts(Limits unverified, Limits verified) : limits_{unverified, verified} {}
    // A place among the connections not yet verified for the connection `socket` of `uid`;
    // nullopt when `uid` is at that limit. When everyone together is, the oldest unverified
    // connection of the user who holds the most is shut down to make room, provided that
    // user holds at least two more than `uid`; else nullopt.
    std::optional<Slot> acquire(uid_t uid, int socket);
    // Connections open, verified or not.
    std::size_t open() const;
    // Connections handling a request now, verified or not.
    std::size_t handling() const;

private:
    struct Budget {
        std::map<uid_t, std::size_t> open;
        std::size_t total = 0;
        std::size_t of(uid_t uid) const;
        bool take(uid_t uid, const Limits& limits);
        void give(uid_t uid);
        // The user who holds the most, if any.
        std::optional<uid_t> heaviest() const;
    };
    bool evictUnverifiedFor(uid_t uid);
    bool displaceAdmittedFor(uid_t uid);

    const Limits limits_[2];  // [0] not yet verified, [1] verified
    mutable std::mutex mutex_;
    Budget budgets_[2];
    Places unverified_;  // oldest first
    Places admitted_;
};

}  // namespace Transport::detail
