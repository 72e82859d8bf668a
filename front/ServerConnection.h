// A connection the listener admitted, and the thread that serves it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "CodeSign/Requirement.h"
#include "Platform/Fd.h"
#include "Varlink/Varlink.h"
#include "front/Connections.h"
#include "front/SenderGate.h"

namespace Transport::detail {

// A connection the listener admitted, served on a thread of its own.
class ServerConnection {
public:
    // `requirement` (null: nothing is admitted) judges every sender; `object` answers the calls
    // of `interface`.
    // `openImage`: see SenderGate.
    ServerConnection(Platform::Fd socket, uid_t peerUid, std::unique_ptr<ConnectionPlace> place,
                     std::shared_ptr<const CodeSign::Requirement> requirement,
                     std::shared_ptr<const Interface> interface,
                     std::shared_ptr<HelperShared::KolvaneHelperProtocol> object, OpenSenderImage openImage);

    // Serves on a new detached thread that owns the connection until the peer closes it.
    // Throws std::system_error when no thread can be created.
    static void start(std::unique_ptr<ServerConnection> connection);

private:
    void serve();
    // Waits until the socket is readable; false when the deadline passes first.
    bool awaitBytes(std::chrono::steady_clock::time_point deadline) const;
    // False ends the connection.
    bool handle(std::string_view message, const Contributions& contributions);
    bool deny();
    bool deliver(Varlink::Call call);
    bool send(std::string_view json) const;

    Platform::Fd socket_;
    std::unique_ptr<ConnectionPlace> place_;
    SenderGate gate_;
    std::uint64_t received_ = 0;  // bytes read from the socket so far
    const std::shared_ptr<const Interface> interface_;
    const std::shared_ptr<HelperShared::KolvaneHelperProtocol> object_;
};

}  // namespace Transport::detail
