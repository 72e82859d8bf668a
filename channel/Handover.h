// What the root core and a user's front agree on about the client connections the core hands
// over: how a front is started, the limits each connection is served under, its place in the
// core's budgets, and a sender's process image as the core opens it for the front.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "Platform/Fd.h"

namespace Helper::Front {

// Where a front finds its control socket.
inline constexpr int kControlDescriptor = 3;
// The argument that starts a front.
inline constexpr const char* kArgument = "--front";

}  // namespace Helper::Front

namespace Transport {

// A connection that has not passed the signature gate by this deadline is closed.
inline constexpr std::chrono::seconds kVerificationDeadline{10};
// An admitted connection that sends no request for this long is closed (the idle exit, two
// minutes after the last activity, usually ends the daemon long before).
inline constexpr std::chrono::minutes kMaxQuietTime{5};
// Processes that may have sent bytes of one request: each costs the daemon a descriptor (its
// pidfd) until the request ends. A client sends from one process; a request from more is
// refused like one from an unsigned sender.
inline constexpr std::size_t kMaxSendersPerRequest = 4;
// A reply that cannot be written for this long (the peer does not read) ends the connection.
inline constexpr std::chrono::seconds kSendTimeout{10};

// A connection's place in the core's connection budgets (core/Listener.h), kept by the process
// that accepted it.
class ConnectionPlace {
public:
    virtual ~ConnectionPlace() = default;
    // The connection's first request passed the signature gate: the place moves to the
    // admitted budget. False when that is full (and no place could be made) or the connection
    // was closed to make room for another user's.
    virtual bool promote() = 0;
    // Around the handling of each request: an admitted connection is not closed to make room
    // while it handles one. False when it was closed already: the request is not handled.
    virtual bool beginRequest() = 0;
    virtual void endRequest() = 0;
    // Whether promote() succeeded.
    virtual bool verified() const = 0;
};

// A sender's process image, opened by someone allowed to look at it: its executable (for
// reading) and a witness, an open /proc/<pid>/maps of it, taken before the executable, which
// reads nothing once the process has exec'd or ended. Both invalid when refused.
struct SenderImage {
    Platform::Fd executable;
    Platform::Fd witness;
};
// The image of process `pid`; `pidfd` (or -1) proves which process the pid names.
using OpenSenderImage = std::function<SenderImage(pid_t pid, int pidfd)>;

// Whether the process image a witness was opened for still runs: one read of one byte.
bool imageLives(int witness);

}  // namespace Transport
