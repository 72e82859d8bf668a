// The connection budgets: how many connections each user, and everyone together, may hold
// open, before and after their first request passed the signature gate.
#pragma once

#include <sys/types.h>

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
// request from a verified sender. Touched only when a connection begins, passes the gate
// or ends, never on the request path.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
    // A connection not yet verified, which may be closed to make room for another user's.
    struct Unverified {
        uid_t uid;
        int socket;  // the connection's; its slot leaves this list before the socket closes
        bool evicted = false;
    };

public:
    struct Limits {
        std::size_t perUser;
        std::size_t total;
    };

    // Held by a connection for its whole life; gives its place back when destroyed.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionCounts> counts, uid_t uid, std::list<Unverified>::iterator unverified)
            : counts_(std::move(counts)), uid_(uid), unverified_(unverified) {}
        Slot(Slot&&) = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

        bool verified() const { return verified_; }
        // Moves the place to the admitted budget; false when that is full or the connection
        // was closed to make room for another user's.
        bool promote();

    private:
        std::shared_ptr<ConnectionCounts> counts_;
        uid_t uid_;
        std::list<Unverified>::iterator unverified_;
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

private:
    struct Budget {
        std::map<uid_t, std::size_t> open;
        std::size_t total = 0;
        bool take(uid_t uid, const Limits& limits);
        void give(uid_t uid);
    };
    bool evictFor(uid_t uid);

    const Limits limits_[2];  // [0] not yet verified, [1] verified
    mutable std::mutex mutex_;
    Budget budgets_[2];
    std::list<Unverified> unverified_;  // oldest first
};

}  // namespace Transport::detail
