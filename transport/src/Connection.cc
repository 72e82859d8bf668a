// One admitted connection: reads messages, checks every sender against the code-signing
// requirement, and delivers calls to the exported object one at a time, in order.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <variant>

#include "ReplyStream.h"
#include "ServerConnection.h"

namespace Transport::detail {

namespace {

// One recvmsg at most; a message may span many of them (up to Varlink::kMaxMessageBytes).
constexpr std::size_t kReceiveChunkBytes = 64 * 1024;

// One verifier for the process: its cache is the only structure connections share.
CodeSign::ProcessVerifier& processVerifier() {
    static CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    return verifier;
}

// The same executable file, unchanged (as the verifier's cache tells files apart).
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void add(std::vector<std::shared_ptr<const Sender>>& senders, const std::shared_ptr<const Sender>& sender) {
    for (const auto& known : senders) {
        if (known == sender || (known && sender && known->sameProcess(*sender))) return;
    }
    senders.push_back(sender);
}

}  // namespace

ConnectionCounts::Slot::~Slot() {
    if (counts_) counts_->release(uid_);
}

std::optional<ConnectionCounts::Slot> ConnectionCounts::acquire(uid_t uid) {
    std::lock_guard lock(mutex_);
    std::size_t& mine = open_[uid];
    if (mine >= perUser_ || openTotal_ >= total_) {
        if (mine == 0) open_.erase(uid);
        return std::nullopt;
    }
    ++mine;
    ++openTotal_;
    return Slot(shared_from_this(), uid);
}

std::size_t ConnectionCounts::open() const {
    std::lock_guard lock(mutex_);
    return openTotal_;
}

void ConnectionCounts::release(uid_t uid) {
    std::lock_guard lock(mutex_);
    if (--open_[uid] == 0) open_.erase(uid);
    --openTotal_;
}

ServerConnection::ServerConnection(Platform::Fd socket, uid_t peerUid, ConnectionCounts::Slot slot)
    : socket_(std::move(socket)), peerUid_(peerUid), slot_(std::move(slot)) {}

void ServerConnection::setCodeSigningRequirement(const std::string& requirement) {
    // An unparsable requirement leaves none set, and without one every request is refused.
    requirement_ = CodeSign::Requirement::parse(requirement);
}

void ServerConnection::start(std::unique_ptr<ServerConnection> connection) {
    std::thread([connection = std::move(connection)] {
        connection->serve();
        // Before the slot is released, so a counted connection still owns all its state.
        CodeSign::releaseThreadState();
    }).detach();
}

// There is no read timeout: a quiet connection costs one thread and one of its user's
// places, it does not keep the daemon alive (only admission and Run record activity), and
// the idle exit ends it with the process.
void ServerConnection::serve() {
    try {
        std::vector<char> buffer(kReceiveChunkBytes);
        std::string message;
        Senders senders;  // every process that contributed bytes to `message`
        for (;;) {
            const Received chunk = receiveChunk(socket_.get(), buffer.data(), buffer.size());
            if (chunk.status != Received::Status::Data) return;
            std::string_view rest(buffer.data(), chunk.bytes);
            while (!rest.empty()) {
                const std::size_t nul = rest.find('\0');
                const std::string_view piece = rest.substr(0, nul);
                if (message.size() + piece.size() > Varlink::kMaxMessageBytes) return;
                message.append(piece);
                add(senders, chunk.sender);
                if (nul == std::string_view::npos) break;
                if (!handle(message, senders)) return;
                message.clear();
                // Keep no megabyte per quiet connection after one large request.
                if (message.capacity() > kReceiveChunkBytes) std::string().swap(message);
                senders.clear();
                rest.remove_prefix(nul + 1);
            }
        }
    } catch (...) {
        // Out of memory or a fault in the exported object: this connection ends, the
        // daemon and its other connections go on.
    }
}

bool ServerConnection::admits(const Senders& senders) {
    if (!requirement_) return false;
    for (const auto& sender : senders) {
        // Bytes without kernel credentials, from another user, or from a process that has
        // already gone cannot be attributed to a signed client of this user.
        if (!sender || sender->uid != peerUid_ || sender->exited) return false;
        if (!satisfiesRequirement(*sender)) return false;
    }
    return true;
}

bool ServerConnection::satisfiesRequirement(const Sender& sender) {
    // The same process as last time, still running the same executable file: an exec (of
    // anything else) changes the file, an exit makes the held /proc directory unusable, and
    // a new process that reuses the pid is not the one that directory belongs to.
    struct stat exe;
    if (verified_ && verified_->pid == sender.pid &&
        ::fstatat(verified_->procDir.get(), "exe", &exe, 0) == 0 && sameFile(exe, verified_->exe))
        return true;
    verified_.reset();

    // Opened before the verification, which then proves through the pidfd that the process
    // with this pid was alive all along: the directory is that process's. The executable is
    // remembered only if it is the same file before and after, so the file verified is it.
    const std::string procPath = "/proc/" + std::to_string(sender.pid);
    Platform::Fd procDir(::open(procPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat before;
    const bool known = procDir && ::fstatat(procDir.get(), "exe", &before, 0) == 0;
    const int pidfd = sender.pidfd ? sender.pidfd.get() : -1;
    const auto facts = processVerifier().verifyProcess(sender.pid, pidfd);
    if (!facts || !requirement_->isSatisfiedBy(*facts)) return false;
    if (known && ::fstatat(procDir.get(), "exe", &exe, 0) == 0 && sameFile(before, exe))
        verified_ = VerifiedProcess{sender.pid, std::move(procDir), exe};
    return true;
}

bool ServerConnection::send(std::string_view json) const { return sendMessage(socket_.get(), json); }

bool ServerConnection::handle(std::string_view message, const Senders& senders) {
    if (!admits(senders)) {
        send(Varlink::encodeError({"org.varlink.service.PermissionDenied", "{}"}));
        return false;
    }
    if (!object_) return false;
    Varlink::Decoded decoded = Varlink::decodeCall(message, interface_.name);
    if (std::holds_alternative<Varlink::Fatal>(decoded)) return false;
    if (const auto* error = std::get_if<Varlink::ErrorReply>(&decoded))
        return send(Varlink::encodeError(*error));
    Varlink::Call& call = std::get<Varlink::Call>(decoded);
    switch (call.method) {
        case Varlink::Method::GetInfo:
            return call.oneway || send(Varlink::encodeGetInfo(interface_.name));
        case Varlink::Method::GetInterfaceDescription:
            // The codec admits only our interface and org.varlink.service here.
            return call.oneway || send(Varlink::encodeInterfaceDescription(
                                      call.interfaceArgument == interface_.name
                                          ? interface_.description
                                          : Varlink::interfaceDescription(call.interfaceArgument)));
        case Varlink::Method::Run:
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
            auto reply = [replies](bool success, std::optional<std::string> text) {
                replies->finish(Varlink::encodeRunReply(success, text));
            };
            if (call.more && !call.oneway) {
                object_->runWithProgress(
                    std::move(batch), reply,
                    [replies](const HelperShared::KolvaneHelperProtocol::RunProgress& progress) {
                        replies->progress(Varlink::encodeRunProgress(progress));
                    });
            } else {
                object_->run(std::move(batch), reply);
            }
        } else {
            object_->version(
                [replies](std::string version) { replies->finish(Varlink::encodeVersionReply(version)); });
        }
    } catch (...) {
        threw = true;
    }
    // From here on a late reply is ignored: it could only interleave with later replies.
    // An object that returned without replying leaves the peer nothing to wait for but
    // the end of the connection.
    return replies->close() && !threw;
}

}  // namespace Transport::detail
