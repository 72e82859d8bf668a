// The front process (see Front.h).
#include "front/Front.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "CodeSign/Verifier.h"
#include "HelperShared/HelperIDs.h"
#include "Platform/Fd.h"
#include "channel/SocketMessage.h"
#include "front/Connections.h"
#include "front/FrontSandbox.h"
#include "front/FrontService.h"

namespace Helper::Front {

namespace {

// The requests being handled on all connections, so that the end of the core lets the replies
// already under way reach their clients, and no new request begins.
class Activity {
public:
    bool begin() {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        ++running_;
        return true;
    }
    void end() {
        std::lock_guard lock(mutex_);
        --running_;
        idle_.notify_all();
    }
    void closeAndWait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        closing_ = true;
        idle_.wait_for(lock, limit, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    bool closing_ = false;
};

Activity& activity() {
    static Activity* const shared = new Activity;  // outlives the detached connection threads
    return *shared;
}

// A connection's channel, shared by what uses it on the connection's thread: the exported
// object, the place and the gate's image opener. Closed when the last of them goes.
using Channel = std::shared_ptr<const Platform::Fd>;

// The connection's place lives in the core's budgets: promotion is asked for there.
class Place final : public Transport::ConnectionPlace {
public:
    explicit Place(Channel channel) : channel_(std::move(channel)) {}
    bool promote() override {
        if (!verified_) verified_ = askForPromotion(channel_->get());
        return verified_;
    }
    bool beginRequest() override { return activity().begin(); }
    void endRequest() override { activity().end(); }
    bool verified() const override { return verified_; }

private:
    Channel channel_;
    bool verified_ = false;
};

struct Exported {
    Channel channel;
    FrontService service;
};

void serveOne(const Transport::HandedOverConnections& connections, uid_t uid, Platform::Fd client,
              Platform::Fd channelEnd) {
    Channel channel = std::make_shared<const Platform::Fd>(std::move(channelEnd));
    auto exported = std::make_shared<Exported>(Exported{channel, FrontService(channel->get())});
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> object(exported, &exported->service);
    connections.serve(
        std::move(client), uid, std::make_unique<Place>(channel), std::move(object),
        [channel](pid_t pid, int pidfd) { return askForSenderImage(channel->get(), pid, pidfd); });
}

[[noreturn]] void fail(const char* what) {
    const std::string_view name = HelperShared::HelperIDs::machService;
    std::fprintf(stderr, "%.*s front: %s\n", static_cast<int>(name.size()), name.data(), what);
    std::_Exit(EXIT_FAILURE);
}

// The core that made the control socket: the parent this front must have.
pid_t coreOf(int control) {
    ucred core{};
    socklen_t length = sizeof core;
    if (::getsockopt(control, SOL_SOCKET, SO_PEERCRED, &core, &length) != 0 || length != sizeof core ||
        core.pid <= 0)
        fail("the control socket names no core");
    return core.pid;
}

// The stop signals end a front at once, stopped or not (the core blocks them for itself, and
// a blocked or caught signal would wait until its user let the front run again).
void takeDefaultSignals() {
    for (const int stop : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(stop, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    if (::pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0) fail("pthread_sigmask");
}

}  // namespace

void run(int control, uid_t uid, gid_t gid) {
    takeDefaultSignals();
    const pid_t core = coreOf(control);
    // Everything that reads a file or the configuration happens before the confinement: the
    // C library's and OpenSSL's set-up, the requirement and the trust anchor.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) fail("OpenSSL initialisation failed");
    const Transport::HandedOverConnections connections(HelperShared::HelperIDs::clientRequirement());
    (void)CodeSign::Verifier::builtIn();
    try {
        FrontSandbox::confine(uid, gid, core);
    } catch (const std::exception& e) {
        fail(e.what());
    }

    for (;;) {
        char byte = 0;
        Transport::SocketMessage message = Transport::receiveMessage(control, &byte, 1, 2);
        if (message.bytes <= 0) break;  // the core has ended (or closed this front)
        if (message.bytes != 1 || message.truncated || message.controlTruncated ||
            message.descriptors.size() != 2)
            fail("malformed hand-over from the core");
        try {
            serveOne(connections, uid, std::move(message.descriptors[0]), std::move(message.descriptors[1]));
        } catch (const std::exception&) {
            // No thread to be had: this connection ends, the others go on.
        }
    }
    // The core gives the replies under way a moment (Fronts::endAll) and then ends, taking
    // this process with it (the death signal); a front it closed goes on until they are sent.
    activity().closeAndWait(Transport::kSendTimeout);
    // _Exit: the connection threads may still be reading their sockets.
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace Helper::Front
