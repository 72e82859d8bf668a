// The helper's connection layer over a Unix stream socket: a listener that asks whom each new
// connection serves, and connections that deliver calls to the exported object one at a time,
// in order, on the connection's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "Platform/Fd.h"

namespace CodeSign {
class Requirement;
}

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
// A connection beyond these counts is closed at accept, before the delegate is asked.
inline constexpr std::size_t kMaxUnverifiedConnectionsPerUser = 8;
inline constexpr std::size_t kMaxUnverifiedConnections = 64;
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

// The interface a connection exports: its Varlink name and description.
struct Interface {
    std::string name;
    std::string description;
    // The interface made from KolvaneHelperProtocol, named HelperIDs::machService.
    static Interface kolvaneHelperProtocol();
};

// Who is served: the object exported on a new connection whose peer's effective user id the
// kernel reported as `uid` (SO_PEERCRED), or null to close the connection at once. Called on
// the main loop's thread, once per connection within the limits above. The connection keeps
// the object alive while it lives; the object answers each call before returning from it (a
// second or later reply is ignored, none ends the connection).
using Admit = std::function<std::shared_ptr<HelperShared::KolvaneHelperProtocol>(uid_t uid)>;

// A connection's place in the connection budgets above, kept by the process that accepted it.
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

// Instead of serving it: an admitted connection (its socket, the peer's effective user id as
// the kernel reported it, its place and the object `admit` returned), given away on the main
// loop's thread. The socket already asks for sender credentials and has its send timeout.
using HandOver =
    std::function<void(Platform::Fd connection, uid_t uid, std::unique_ptr<ConnectionPlace> place,
                       std::shared_ptr<HelperShared::KolvaneHelperProtocol> object)>;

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
    // Connections admitted and still being served; any thread.
    std::size_t openConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves connections that another process accepted, admitted and handed over, each on a
// thread of its own. Every request's sender must satisfy the code-signing requirement given
// (parsed here, once; one that does not parse admits no request): a sender that fails gets
// PermissionDenied and the connection closes. A Run is delivered only if every byte of it was
// queued after its sender had been verified: a client first makes another call (Version) and
// waits for its reply.
class HandedOverConnections {
public:
    explicit HandedOverConnections(std::string_view requirement);
    // Serves `connection` of the peer `uid` on a new thread until it ends; `place` is asked as
    // a listener's place would be, and `openImage` opens the image of each new sender. Throws
    // std::system_error when no thread can be created.
    void serve(Platform::Fd connection, uid_t uid, std::unique_ptr<ConnectionPlace> place,
               std::shared_ptr<HelperShared::KolvaneHelperProtocol> object, OpenSenderImage openImage) const;

private:
    std::shared_ptr<const CodeSign::Requirement> requirement_;  // null: nothing is admitted
    std::shared_ptr<const Interface> interface_;
};

// A new listening socket at `path`, mode 0666, published by an atomic rename; a stale
// socket already there (nobody listens on it) is replaced; a socket some process listens on,
// or anything else, is refused and left as it is. Throws std::system_error.
Platform::Fd listenAt(const std::string& path);

// Removes the socket file a Listener(machServiceName) created in this process, while the name
// still refers to it; nothing when systemd passed the socket. For the end of the process.
void removeCreatedSocketFile() noexcept;

}  // namespace Transport
