// The listening socket on the main loop: accepts, applies the connection limits, asks whom
// the connection serves, and hands admitted connections over to be served elsewhere.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "Platform/MainLoop.h"
#include "core/ConnectionCounts.h"
#include "core/Faults.h"
#include "core/Listener.h"
#include "core/SilentConnections.h"
#include "core/SocketActivation.h"
#include "core/Testing.h"

namespace Transport {

namespace {

using detail::SilentConnections;

// Accepts per wake-up, so a flood of connections cannot starve the main loop's timer.
constexpr int kMaxAcceptsPerWakeup = 16;
// Events taken from the listener's set per wake-up (its socket, its timers, the connections
// waiting for their first byte); the rest wait for the next turn of the main loop.
constexpr int kMaxEventsPerWakeup = 64;
// How long the listener rests when no descriptor is to be had for a new connection: the
// first time, and at most (doubling in between), until an accept succeeds again.
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

Platform::Fd checked(int fd, const char* what) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
    return Platform::Fd(fd);
}

Platform::Fd prepared(Platform::Fd socket) {
    detail::checkListeningUnixStream(socket.get());
    // Accepted sockets inherit these; bytes sent before accept then carry credentials too.
    detail::enableSenderCredentials(socket.get());
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "fcntl(O_NONBLOCK)");
    return socket;
}

Platform::Fd serviceSocket(std::string_view machServiceName) {
    if (auto activated = detail::takeActivatedSocket()) return std::move(*activated);
    return detail::listenAtAndRemember("/run/" + std::string(machServiceName));
}

// A place in the listener's own budgets.
class CountedPlace final : public ConnectionPlace {
public:
    explicit CountedPlace(detail::ConnectionCounts::Slot slot) : slot_(std::move(slot)) {}
    bool promote() override { return slot_.promote(); }
    bool beginRequest() override { return slot_.beginRequest(); }
    void endRequest() override { slot_.endRequest(); }
    bool verified() const override { return slot_.verified(); }

private:
    detail::ConnectionCounts::Slot slot_;
};

// Shared with the main loop's watch, which cannot be removed: after the Listener is gone
// the socket stays open and pending connections are closed unoffered.
//
// The main loop watches an epoll set holding the listening socket, two timers and the
// connections that have sent nothing yet, not the socket itself: when accept fails for want of
// descriptors (EMFILE, ENFILE), the connection stays queued and the socket stays readable, so a
// plain watch would call accept again at once, for ever, at full speed. Instead the socket
// leaves the set for a pause that doubles while the shortage lasts, and a timer brings it back.
// The other timer closes silent connections at their deadline.
struct ListenerState {
    explicit ListenerState(Platform::Fd fd);

    void onEvents();
    void acceptPending();
    void pauseAccepting();
    void offer(Platform::Fd connection);
    void firstBytes(int waiting);
    void serve(SilentConnections::Waiting waiting);
    void expireSilent();
    void armSilenceTimer(SilentConnections::Clock::time_point at);

    Platform::Fd socket;
    Platform::Fd events = checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    Platform::Fd resumeTimer =
        checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
    Platform::Fd silenceTimer =
        checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
    std::chrono::milliseconds pause{0};  // the current one; 0 while accepting
    Admit admit;                         // empty once the Listener is gone
    HandOver handOver;
    std::shared_ptr<detail::ConnectionCounts> counts = std::make_shared<detail::ConnectionCounts>(
        detail::ConnectionCounts::Limits{kMaxUnverifiedConnectionsPerUser, kMaxUnverifiedConnections},
        detail::ConnectionCounts::Limits{kMaxConnectionsPerUser, kMaxConnections});
    SilentConnections silent{kMaxSilentConnectionsPerUser, kMaxSilentConnections};
    std::atomic<std::size_t> silentCount{0};  // silent.size(), for any thread
    bool resumed = false;
};

}  // namespace

ListenerState::ListenerState(Platform::Fd fd) : socket(prepared(std::move(fd))) {
    for (const int watched : {socket.get(), resumeTimer.get(), silenceTimer.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = watched;
        if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, watched, &event) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

void ListenerState::onEvents() {
    epoll_event ready[kMaxEventsPerWakeup];
    const int count = ::epoll_wait(events.get(), ready, kMaxEventsPerWakeup, 0);
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == resumeTimer.get()) {
            std::uint64_t expirations = 0;
            (void)!::read(resumeTimer.get(), &expirations, sizeof expirations);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = socket.get();
            (void)::epoll_ctl(events.get(), EPOLL_CTL_MOD, socket.get(), &event);
        } else if (fd == silenceTimer.get()) {
            std::uint64_t expirations = 0;
            (void)!::read(silenceTimer.get(), &expirations, sizeof expirations);
            expireSilent();
        } else if (fd == socket.get()) {
            acceptPending();
        } else {
            firstBytes(fd);
        }
    }
}

void ListenerState::acceptPending() {
    for (int i = 0; i < kMaxAcceptsPerWakeup; ++i) {
        // Blocking: each connection thread waits in recvmsg on its own socket.
        Platform::Fd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting();
            return;  // EAGAIN: drained; anything else: try again at the next wake-up
        }
        pause = std::chrono::milliseconds(0);
        offer(std::move(connection));
    }
}

// The waiting connections stay in the socket's queue and are served once descriptors are
// free again (connection threads ending give theirs back).
void ListenerState::pauseAccepting() {
    pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
    epoll_event event{};
    event.data.fd = socket.get();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
    itimerspec once{};
    once.it_value.tv_sec = seconds.count();
    once.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(pause - seconds).count();
    // The socket is left out only if the timer will bring it back.
    if (::timerfd_settime(resumeTimer.get(), 0, &once, nullptr) == 0)
        (void)::epoll_ctl(events.get(), EPOLL_CTL_MOD, socket.get(), &event);
}

// Accepted: the connection waits, silent, for its first byte (firstBytes). Beyond its user's
// share it is closed before `admit` hears of it, so it records no activity.
void ListenerState::offer(Platform::Fd connection) try {
    struct ucred peer {};
    socklen_t len = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer)
        return;
    if (!admit || !silent.roomFor(peer.uid)) return;
    const timeval sendTimeout{kSendTimeout.count(), 0};
    if (::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0)
        return;
    // Inherited from the listening socket already; set again so no kernel variant can
    // hand us a connection without sender credentials.
    detail::enableSenderCredentials(connection.get());

    std::optional<HelperShared::ServedUser> served = admit(peer.uid);
    if (!served) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = connection.get();
    if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, connection.get(), &event) != 0) return;
    const bool first = silent.size() == 0;
    const auto deadline = SilentConnections::Clock::now() + kVerificationDeadline;
    silent.add({peer.uid, std::move(connection), std::move(*served), deadline});
    silentCount = silent.size();
    if (first) armSilenceTimer(deadline);
} catch (const std::exception& e) {
    // An `admit` that throws, or credentials that cannot be enabled: a fault of the daemon,
    // said once; this connection is closed, the listener goes on.
    Helper::sayFault(std::string("a new connection was closed: ") + e.what());
}

// The connection of `socket` has sent its first byte, or ended: it leaves the silent ones and,
// if it has something to say, takes its place in the budgets and is served.
// An event of this same turn may name a descriptor that was closed meanwhile (to make room,
// or at its deadline) and then given to a new connection: one with nothing to read waits on.
void ListenerState::firstBytes(int waiting) {
    if (!silent.holds(waiting)) return;
    char byte = 0;
    const ssize_t peeked = ::recv(waiting, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) return;
    std::optional<SilentConnections::Waiting> spoken = silent.take(waiting);
    silentCount = silent.size();
    (void)::epoll_ctl(events.get(), EPOLL_CTL_DEL, waiting, nullptr);
    if (peeked <= 0 || !spoken || !admit) return;
    serve(std::move(*spoken));
}

void ListenerState::serve(SilentConnections::Waiting waiting) try {
    auto slot = counts->acquire(waiting.uid, waiting.socket.get());
    if (!slot) return;
    handOver(std::move(waiting.socket), std::move(waiting.served),
             std::make_unique<CountedPlace>(std::move(*slot)));
} catch (const std::exception& e) {
    // A hand-over that throws (no memory, no thread, no front to be had): a fault of the
    // daemon, said once; this connection is closed, the listener goes on.
    Helper::sayFault(std::string("a connection could not be handed over: ") + e.what());
}

void ListenerState::expireSilent() {
    const std::optional<SilentConnections::Clock::time_point> next =
        silent.expire(SilentConnections::Clock::now());
    silentCount = silent.size();
    if (next) armSilenceTimer(*next);
}

void ListenerState::armSilenceTimer(SilentConnections::Clock::time_point at) {
    const auto left =
        std::max(std::chrono::nanoseconds(1),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(at - SilentConnections::Clock::now()));
    itimerspec once{};
    once.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    once.it_value.tv_nsec = (left % std::chrono::seconds(1)).count();
    (void)::timerfd_settime(silenceTimer.get(), 0, &once, nullptr);
}

struct Listener::Impl {
    std::shared_ptr<ListenerState> state;
};

Listener::Listener(std::string_view machServiceName) : Listener(serviceSocket(machServiceName)) {}

Listener::Listener(Platform::Fd listeningSocket)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<ListenerState>(std::move(listeningSocket))})) {}

Listener::~Listener() { impl_->state->admit = nullptr; }

std::size_t ListenerTesting::openConnections(const Listener& listener) {
    return listener.impl_->state->counts->open() + listener.impl_->state->silentCount;
}

std::size_t ListenerTesting::handlingConnections(const Listener& listener) {
    return listener.impl_->state->counts->handling();
}

void Listener::resume(Admit admit, HandOver handOver) {
    ListenerState& state = *impl_->state;
    if (state.resumed) return;
    state.resumed = true;
    state.admit = std::move(admit);
    state.handOver = std::move(handOver);
    Platform::MainLoop::main().watchReadable(state.events.get(),
                                             [shared = impl_->state] { shared->onEvents(); });
}

}  // namespace Transport
