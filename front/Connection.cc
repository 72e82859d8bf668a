// Serving one admitted connection: reads messages, has the sender gate admit each, decodes it
// and delivers the call to the exported object, one at a time, in order.
#include <malloc.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "CodeSign/CodeSign.h"
#include "HelperShared/HelperIDs.h"
#include "Platform/Faults.h"
#include "front/CoreEnded.h"
#include "front/PeerCredentials.h"
#include "front/ReplyStream.h"
#include "front/ServerConnection.h"

namespace Transport::detail {

namespace {

// One recvmsg at most; a message may span many of them (up to Varlink::kMaxMessageBytes).
constexpr std::size_t kReceiveChunkBytes = 64 * 1024;

const std::string kFront = std::string(HelperShared::HelperIDs::machService) + " front";

// Says the exception being handled, with what it ended; called from a handler.
void sayFault(const char* ended) noexcept {
    char text[512];
    try {
        throw;
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "%s: %s", ended, e.what());
    } catch (...) {
        std::snprintf(text, sizeof text, "%s: an unknown fault", ended);
    }
    Platform::sayFault(kFront, text);
}

}  // namespace

ServerConnection::ServerConnection(Platform::Fd socket, uid_t peerUid, std::unique_ptr<ConnectionPlace> place,
                                   std::shared_ptr<const CodeSign::Requirement> requirement,
                                   std::shared_ptr<const Interface> interface,
                                   std::shared_ptr<HelperShared::KolvaneHelperProtocol> object,
                                   OpenSenderImage openImage)
    : socket_(std::move(socket)),
      place_(std::move(place)),
      gate_(socket_.get(), peerUid, std::move(requirement), std::move(openImage)),
      interface_(std::move(interface)),
      object_(std::move(object)) {}

void ServerConnection::start(std::unique_ptr<ServerConnection> connection) {
    std::thread([connection = std::move(connection)] {
        connection->serve();
        // Before the slot is released, so a counted connection still owns all its state.
        CodeSign::releaseThreadState();
    }).detach();
}

// Until its first request passes the gate, a connection has kVerificationDeadline to send
// it; after that it is closed once no request has come for kMaxQuietTime. A quiet admitted
// connection costs one thread and one of its user's places, may give that place to another
// user's connection (see ConnectionCounts), and does not keep the daemon alive (only
// accepted connections and Run record activity).
void ServerConnection::serve() {
    // Gives the memory a large message took back to the system once it is freed, however the
    // connection ends: freed memory of a thread's arena otherwise stays with the process.
    struct TrimWhenDone {
        bool armed = false;
        ~TrimWhenDone() {
            if (armed) ::malloc_trim(0);
        }
    } trim;
    try {
        auto deadline = std::chrono::steady_clock::now() + kVerificationDeadline;
        std::vector<char> buffer(kReceiveChunkBytes);
        std::string message;
        Contributions contributions;  // every process that sent bytes of `message`
        for (;;) {
            if (!awaitBytes(deadline)) return;
            const Received chunk = receiveChunk(socket_.get(), buffer.data(), buffer.size());
            if (chunk.status != Received::Status::Data) return;
            const std::uint64_t chunkStart = received_;
            received_ += chunk.bytes;
            std::string_view rest(buffer.data(), chunk.bytes);
            while (!rest.empty()) {
                const std::size_t nul = rest.find('\0');
                const std::string_view piece = rest.substr(0, nul);
                if (message.size() + piece.size() > Varlink::kMaxMessageBytes) return;
                message.append(piece);
                trim.armed = trim.armed || message.capacity() > kReceiveChunkBytes;
                const std::uint64_t at = chunkStart + static_cast<std::uint64_t>(rest.data() - buffer.data());
                bool known = false;
                for (const Contribution& c : contributions) {
                    known = known || c.sender == chunk.sender ||
                            (c.sender && chunk.sender && c.sender->sameProcess(*chunk.sender));
                }
                if (!known) {
                    if (contributions.size() == kMaxSendersPerRequest) {
                        deny();
                        return;
                    }
                    contributions.push_back({chunk.sender, at});
                }
                if (nul == std::string_view::npos) break;
                const bool large = message.capacity() > kReceiveChunkBytes;
                // A connection closed to make room for another user's handles nothing more.
                if (!place_->beginRequest()) return;
                const bool goOn = handle(message, contributions);
                place_->endRequest();
                if (!goOn) return;
                if (place_->verified()) deadline = std::chrono::steady_clock::now() + kMaxQuietTime;
                message.clear();
                contributions.clear();
                // Keep no megabyte per quiet connection after one large request.
                if (large) {
                    std::string().swap(message);
                    ::malloc_trim(0);
                    trim.armed = false;
                }
                rest.remove_prefix(nul + 1);
            }
        }
    } catch (...) {
        // Out of memory, say: this connection ends, the front and its other connections go on.
        sayFault("a connection ended on a fault");
    }
}

bool ServerConnection::awaitBytes(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool ServerConnection::send(std::string_view json) const { return sendMessage(socket_.get(), json); }

bool ServerConnection::deny() {
    send(Varlink::encodeError({"org.varlink.service.PermissionDenied", "{}"}));
    return false;
}

bool ServerConnection::handle(std::string_view message, const Contributions& contributions) {
    if (!gate_.admits(contributions, received_)) return deny();
    if (!place_->promote()) return false;
    if (!object_) return false;
    Varlink::Decoded decoded = Varlink::decodeCall(message, interface_->name);
    if (std::holds_alternative<Varlink::Fatal>(decoded)) return false;
    if (const auto* error = std::get_if<Varlink::ErrorReply>(&decoded))
        return send(Varlink::encodeError(*error));
    Varlink::Call& call = std::get<Varlink::Call>(decoded);
    switch (call.method) {
        case Varlink::Method::GetInfo:
            return call.oneway || send(Varlink::encodeGetInfo(interface_->name));
        case Varlink::Method::GetInterfaceDescription:
            // The codec admits only our interface and org.varlink.service here.
            return call.oneway || send(Varlink::encodeInterfaceDescription(
                                      call.interfaceArgument == interface_->name
                                          ? interface_->description
                                          : Varlink::interfaceDescription(call.interfaceArgument)));
        case Varlink::Method::Run:
            if (!gate_.sentAfterVerification(contributions)) return deny();
            return deliver(std::move(call));
        case Varlink::Method::Version:
            return deliver(std::move(call));
    }
    return false;
}

// The reply function may be called exactly once and only while the call is being delivered;
// it writes at once, so a reply is on the wire before the object's call returns (and before
// the batch it answers counts as ended). Progress replies go out only while it is not called.
bool ServerConnection::deliver(Varlink::Call call) {
    auto replies = std::make_shared<ReplyStream>(socket_.get(), call.oneway);
    bool threw = false;
    try {
        if (call.method == Varlink::Method::Run) {
            // A missing or mistyped batch goes to the object as one empty operation, which
            // no decoder accepts: the service answers it as an undecodable batch itself.
            HelperShared::KolvaneHelperProtocol::Batch batch =
                call.batch ? std::move(*call.batch) : HelperShared::KolvaneHelperProtocol::Batch{{}};
            if (call.more && !call.oneway) {
                // Only here does the last reply name the operation that failed: a caller that
                // asks for no progress sees the reply as the interface had it first.
                object_->runWithProgress(
                    std::move(batch),
                    [replies](bool success, std::optional<std::string> text,
                              std::optional<std::size_t> failed) {
                        replies->finish(Varlink::encodeRunReply(success, text, failed));
                    },
                    [replies](const HelperShared::KolvaneHelperProtocol::RunProgress& progress) {
                        replies->progress(Varlink::encodeRunProgress(progress));
                    });
            } else {
                object_->run(std::move(batch), [replies](bool success, std::optional<std::string> text) {
                    replies->finish(Varlink::encodeRunReply(success, text));
                });
            }
        } else {
            object_->version(
                [replies](std::string version) { replies->finish(Varlink::encodeVersionReply(version)); });
        }
    } catch (const CoreEnded&) {
        threw = true;  // the daemon ends: its front says so
    } catch (...) {
        sayFault("a connection ended on a fault of its call");
        threw = true;
    }
    // From here on a late reply is ignored: it could only interleave with later replies.
    // An object that returned without replying leaves the peer nothing to wait for but
    // the end of the connection.
    return replies->close() && !threw;
}

}  // namespace Transport::detail

namespace Transport {

HandedOverConnections::HandedOverConnections(std::string_view requirement)
    : interface_(std::make_shared<const Interface>(Interface::kolvaneHelperProtocol())) {
    if (auto parsed = CodeSign::Requirement::parse(requirement))
        requirement_ = std::make_shared<const CodeSign::Requirement>(std::move(*parsed));
}

void HandedOverConnections::serve(Platform::Fd connection, uid_t uid, std::unique_ptr<ConnectionPlace> place,
                                  std::shared_ptr<HelperShared::KolvaneHelperProtocol> object,
                                  OpenSenderImage openImage) const {
    detail::ServerConnection::start(
        std::make_unique<detail::ServerConnection>(std::move(connection), uid, std::move(place), requirement_,
                                                   interface_, std::move(object), std::move(openImage)));
}

}  // namespace Transport
