// A connection as the listener hands it to its delegate, and the thread that serves it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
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
// Touched only when a connection begins or ends, never on the request path.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
public:
    // Held by a connection for its whole life; gives its place back when destroyed.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionCounts> counts, uid_t uid) : counts_(std::move(counts)), uid_(uid) {}
        Slot(Slot&&) = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        std::shared_ptr<ConnectionCounts> counts_;
        uid_t uid_;
    };

    ConnectionCounts(std::size_t perUser, std::size_t total) : perUser_(perUser), total_(total) {}
    // nullopt when `uid` or everyone together is at the limit.
    std::optional<Slot> acquire(uid_t uid);
    std::size_t open() const;

private:
    void release(uid_t uid);

    const std::size_t perUser_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::map<uid_t, std::size_t> open_;
    std::size_t openTotal_ = 0;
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
    using Senders = std::vector<std::shared_ptr<const Sender>>;

    void serve();
    // False ends the connection.
    bool handle(std::string_view message, const Senders& senders);
    bool admits(const Senders& senders);
    bool satisfiesRequirement(const Sender& sender);
    bool deliver(Varlink::Call call);
    bool send(std::string_view json) const;

    Platform::Fd socket_;
    const uid_t peerUid_;
    ConnectionCounts::Slot slot_;
    std::optional<CodeSign::Requirement> requirement_;
    // The process last found to satisfy the requirement, so that its next requests cost one
    // stat instead of a full process verification.
    struct VerifiedProcess {
        pid_t pid = 0;
        Platform::Fd procDir;  // /proc/<pid> of that very process; unusable once it exits
        struct stat exe {};    // its executable file when it was verified
    };
    std::optional<VerifiedProcess> verified_;
    Interface interface_;
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> object_;
    bool resumed_ = false;
};

}  // namespace Transport::detail
