// A connection as the listener hands it to its delegate, and the thread that serves it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CodeSign/CodeSign.h"
#include "PeerCredentials.h"
#include "Platform/Fd.h"
#include "Transport/Transport.h"
#include "Transport/Varlink.h"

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

class ServerConnection final : public Connection {
public:
    ServerConnection(Platform::Fd socket, uid_t peerUid, ConnectionCounts::Slot slot);

    void setCodeSigningRequirement(const std::string& requirement) override;
    uid_t effectiveUserIdentifier() const override { return peerUid_; }
    void setExportedInterface(Interface interface) override { interface_ = std::move(interface); }
    void setExportedObject(std::shared_ptr<HelperShared::KolvaneHelperProtocol> object) override {
        object_ = std::move(object);
    }
    void resume() override { resumed_ = true; }

    bool resumed() const { return resumed_; }
    // Serves on a new detached thread that owns the connection until the peer closes it.
    // Throws std::system_error when no thread can be created.
    static void start(std::unique_ptr<ServerConnection> connection);

private:
    // A process that sent bytes of a message, and the stream position of its first one.
    struct Contribution {
        std::shared_ptr<const Sender> sender;  // null: bytes without kernel credentials
        std::uint64_t firstByte = 0;
    };
    using Contributions = std::vector<Contribution>;

    // A process found to satisfy the requirement, so that its next requests cost one stat
    // instead of a full process verification.
    struct VerifiedProcess {
        pid_t pid = 0;
        ino_t pidfdInode = 0;
        Platform::Fd procDir;  // /proc/<pid> of that very process; unusable once it exits
        struct stat exe {};    // its executable file when it was verified
        // Stream position from which bytes were queued only after the verification ended.
        std::uint64_t trustedFrom = 0;
    };

    void serve();
    // Waits until the socket is readable; false when the deadline passes first.
    bool awaitBytes(std::chrono::steady_clock::time_point deadline) const;
    // False ends the connection.
    bool handle(std::string_view message, const Contributions& contributions);
    bool deny();
    bool admits(const Contributions& contributions);
    bool sentAfterVerification(const Contributions& contributions) const;
    bool actsAsPeer(const Sender& sender) const;
    const VerifiedProcess* verifiedProcess(const Sender& sender);
    const VerifiedProcess* findVerified(const Sender& sender) const;
    std::uint64_t streamPositionNow() const;
    bool deliver(Varlink::Call call);
    bool send(std::string_view json) const;

    Platform::Fd socket_;
    const uid_t peerUid_;
    ConnectionCounts::Slot slot_;
    std::optional<CodeSign::Requirement> requirement_;
    std::vector<VerifiedProcess> verified_;  // most recently verified last
    std::uint64_t received_ = 0;             // bytes read from the socket so far
    Interface interface_;
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> object_;
    bool resumed_ = false;
};

}  // namespace Transport::detail
