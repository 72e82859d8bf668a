// What the root core and a user's front agree on about the client connections the core hands
// over: how a front is started, the limits each connection is served under, its place in the
// core's budgets (ConnectionPlace.h), and a sender's process image as the core opens it for the
// front (SenderImage.h).
#pragma once

#include <chrono>
#include <cstddef>

#include "channel/ConnectionPlace.h"
#include "channel/SenderImage.h"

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

}  // namespace Transport
