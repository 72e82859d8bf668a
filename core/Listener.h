// The service socket on the main loop: a listener that applies the connection budgets, asks
// whom each new connection serves, and hands each admitted connection over to be served
// elsewhere (by its user's front).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HelperShared/ServedUser.h"
#include "Platform/Fd.h"
#include "channel/Handover.h"

namespace Transport {

// Limits on what peers control. Connections that have passed the signature gate (their
// first request came from a verified sender): per user and in all; one user alone can take
// only an eighth of the total. When all are taken, a newcomer takes the place of the
// longest-quiet one of the user who holds the most (if that user holds more), and a user's
// first one is let in beyond the total (up to twice it) when no place can be made.
inline constexpr std::size_t kMaxConnectionsPerUser = 8;
inline constexpr std::size_t kMaxConnections = 64;
// Connections that have not passed it yet have a budget of their own, so that they cannot
// keep admitted users out, and are closed when they have not passed it by the deadline.
// When all of that budget is taken, a new connection takes the place of the oldest
// unverified one of the user who holds the most (if that user holds at least two more).
// A connection beyond these counts is closed at accept, before the delegate is asked. The
// deadline is kVerificationDeadline.
inline constexpr std::size_t kMaxUnverifiedConnectionsPerUser = 8;
inline constexpr std::size_t kMaxUnverifiedConnections = 64;
// Before either, a connection that has sent nothing yet waits in the listener, without a thread,
// a front or a place in the budgets above, until its first byte: it costs a descriptor and a
// few hundred bytes, so silent connections have a much larger budget of their own and take no
// place that a served user needs. Per user, and in all; when all are taken, a new connection
// takes the place of the oldest silent one among those of the users who hold the most (if they
// hold more than its user). One that sends nothing for kVerificationDeadline is closed.
inline constexpr std::size_t kMaxSilentConnectionsPerUser = 16;
inline constexpr std::size_t kMaxSilentConnections = 4096;

// Who is served on a new connection whose peer's effective user id the kernel reported as
// `uid` (SO_PEERCRED), or nullopt to close the connection at once. Called on the main loop's
// thread, once per connection within the limits above.
using Admit = std::function<std::optional<HelperShared::ServedUser>(uid_t uid)>;

// Instead of serving it: an admitted connection (its socket, whom `admit` found it serves and
// its place), given away on the main loop's thread. The socket already asks for sender
// credentials and has its send timeout.
using HandOver = std::function<void(Platform::Fd connection, HelperShared::ServedUser served,
                                    std::unique_ptr<ConnectionPlace> place)>;

class Listener {
public:
    // The socket handed over by systemd (LISTEN_FDS), or else /run/<machServiceName>
    // created by the listener (listenAt: a stale socket is replaced, a live one refused).
    // Throws std::system_error when neither is possible.
    explicit Listener(std::string_view machServiceName);
    // An already listening AF_UNIX stream socket (tests, or a caller that made its own).
    // Throws std::system_error when it is not one.
    explicit Listener(Platform::Fd listeningSocket);
    // On the main loop's thread. The socket stays open (the loop keeps its watch) and
    // connections still arriving are closed without being offered.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Starts accepting on the main loop (Platform::MainLoop::main()): each new connection is
    // offered to `admit`, and each admitted one is given to `handOver`, which serves it
    // elsewhere (the daemon: its user's front). A second call does nothing.
    void resume(Admit admit, HandOver handOver);

private:
    friend struct ListenerTesting;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A new listening socket at `path`, mode 0666, published by an atomic rename; a stale
// socket already there (nobody listens on it) is replaced; a socket some process listens on,
// or anything else, is refused and left as it is. Throws std::system_error.
Platform::Fd listenAt(const std::string& path);

// Removes the socket file a Listener(machServiceName) created in this process, while the name
// still refers to it; nothing when systemd passed the socket. For the end of the process.
void removeCreatedSocketFile() noexcept;

}  // namespace Transport
