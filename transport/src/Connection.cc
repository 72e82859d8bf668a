// One admitted connection: reads messages, checks every sender against the code-signing
// requirement, and delivers calls to the exported object one at a time, in order.
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>
#include <variant>

#include "ReplyStream.h"
#include "ServerConnection.h"

namespace Transport::detail {

namespace {

// One recvmsg at most; a message may span many of them (up to Varlink::kMaxMessageBytes).
constexpr std::size_t kReceiveChunkBytes = 64 * 1024;
// Processes a connection remembers as verified (the client, and a few it handed over to).
constexpr std::size_t kMaxVerifiedProcesses = 4;
// Longest /proc/<pid>/status read; the Uid line comes within the first few hundred bytes.
constexpr std::size_t kMaxStatusBytes = 4096;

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

// The effective user id in a /proc/<pid>/status text ("Uid:\treal\teffective\t...").
std::optional<uid_t> effectiveUidIn(std::string_view status) {
    const std::size_t at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = status.data() + at + 5;
    const char* end = status.data() + status.size();
    uid_t ids[2] = {0, 0};
    for (uid_t& id : ids) {
        while (p < end && (*p == '\t' || *p == ' ')) ++p;
        const auto [next, ec] = std::from_chars(p, end, id);
        if (ec != std::errc() || next == p) return std::nullopt;
        p = next;
    }
    return ids[1];
}

std::string readSmallFile(int dir, const char* name, std::size_t limit) {
    Platform::Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    text.resize(limit);
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

}  // namespace

bool ConnectionCounts::Budget::take(uid_t uid, const Limits& limits) {
    std::size_t& mine = open[uid];
    if (mine >= limits.perUser || total >= limits.total) {
        if (mine == 0) open.erase(uid);
        return false;
    }
    ++mine;
    ++total;
    return true;
}

void ConnectionCounts::Budget::give(uid_t uid) {
    if (--open[uid] == 0) open.erase(uid);
    --total;
}

ConnectionCounts::Slot::~Slot() {
    if (!counts_) return;
    std::lock_guard lock(counts_->mutex_);
    if (verified_) {
        counts_->budgets_[1].give(uid_);
        return;
    }
    if (!unverified_->evicted) counts_->budgets_[0].give(uid_);
    counts_->unverified_.erase(unverified_);
}

bool ConnectionCounts::Slot::promote() {
    if (verified_) return true;
    std::lock_guard lock(counts_->mutex_);
    if (unverified_->evicted || !counts_->budgets_[1].take(uid_, counts_->limits_[1])) return false;
    counts_->budgets_[0].give(uid_);
    counts_->unverified_.erase(unverified_);
    verified_ = true;
    return true;
}

std::optional<ConnectionCounts::Slot> ConnectionCounts::acquire(uid_t uid, int socket) {
    std::lock_guard lock(mutex_);
    Budget& budget = budgets_[0];
    const auto mine = budget.open.find(uid);
    if (mine != budget.open.end() && mine->second >= limits_[0].perUser) return std::nullopt;
    if (budget.total >= limits_[0].total && !evictFor(uid)) return std::nullopt;
    if (!budget.take(uid, limits_[0])) return std::nullopt;
    unverified_.push_back(Unverified{uid, socket});
    return Slot(shared_from_this(), uid, std::prev(unverified_.end()));
}

// Without this, as many accounts as the total allows, each holding its share of quiet
// connections (and opening a new one whenever one is closed at its deadline), would keep
// every other user out.
bool ConnectionCounts::evictFor(uid_t uid) {
    Budget& budget = budgets_[0];
    const auto heaviest = std::max_element(budget.open.begin(), budget.open.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto mine = budget.open.find(uid);
    const std::size_t held = mine == budget.open.end() ? 0 : mine->second;
    if (heaviest == budget.open.end() || heaviest->second < held + 2) return false;
    for (Unverified& candidate : unverified_) {
        if (candidate.uid != heaviest->first || candidate.evicted) continue;
        candidate.evicted = true;
        // Its thread sees the end of the stream and ends the connection.
        ::shutdown(candidate.socket, SHUT_RDWR);
        budget.give(candidate.uid);
        return true;
    }
    return false;
}

std::size_t ConnectionCounts::open() const {
    std::lock_guard lock(mutex_);
    return budgets_[0].total + budgets_[1].total;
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

// Until its first request passes the gate, a connection has kVerificationDeadline to send
// it; after that there is no read timeout: an admitted quiet connection costs one thread and
// one of its user's places, it does not keep the daemon alive (only admission and Run record
// activity), and the idle exit ends it with the process.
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
        const auto deadline = std::chrono::steady_clock::now() + kVerificationDeadline;
        std::vector<char> buffer(kReceiveChunkBytes);
        std::string message;
        Contributions contributions;  // every process that sent bytes of `message`
        for (;;) {
            if (!slot_.verified() && !awaitBytes(deadline)) return;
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
                if (!known) contributions.push_back({chunk.sender, at});
                if (nul == std::string_view::npos) break;
                const bool large = message.capacity() > kReceiveChunkBytes;
                if (!handle(message, contributions)) return;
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
        // Out of memory or a fault in the exported object: this connection ends, the
        // daemon and its other connections go on.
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

// Every contributor must be verified: remembered from an earlier request, or verified now.
bool ServerConnection::admits(const Contributions& contributions) {
    if (!requirement_) return false;
    for (const Contribution& c : contributions) {
        // Bytes without kernel credentials, from another user, from a process that has
        // already gone, or from another user namespace (whose processes may present any
        // executable and any pid) cannot be attributed to a signed client of this user.
        // Checked for remembered processes too: the namespace is a fact of now.
        if (!c.sender || c.sender->exited || !actsAsPeer(*c.sender) || !inOwnUserNamespace(*c.sender))
            return false;
        if (verifiedProcess(*c.sender) == nullptr) return false;
    }
    return true;
}

// Exec keeps the pid and the pidfd, so a verification made after bytes arrived cannot tell
// "sent, then exec'd into the signed program" from "sent by the signed program". Bytes count
// only if they were queued after a verification of their sender had ended: from then on
// the process runs signed code, which does not exec in place into anything unsigned.
bool ServerConnection::sentAfterVerification(const Contributions& contributions) const {
    for (const Contribution& c : contributions) {
        const VerifiedProcess* process = c.sender ? findVerified(*c.sender) : nullptr;
        if (process == nullptr || c.firstByte < process->trustedFrom) return false;
    }
    return true;
}

// SO_PEERCRED gave the peer's effective user id, while the credentials of each message carry
// the sender's real one: a set-user-ID client is judged by its effective id, as admission was.
bool ServerConnection::actsAsPeer(const Sender& sender) const {
    if (sender.uid == peerUid_) return true;
    if (!sender.pidfd) return false;
    const std::string procPath = "/proc/" + std::to_string(sender.pid);
    Platform::Fd procDir(::open(procPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!procDir) return false;
    const std::optional<uid_t> effective =
        effectiveUidIn(readSmallFile(procDir.get(), "status", kMaxStatusBytes));
    // The sender is still alive after the read, so the pid named it all along.
    pollfd ended{sender.pidfd.get(), POLLIN, 0};
    return effective && *effective == peerUid_ && ::poll(&ended, 1, 0) == 0;
}

const ServerConnection::VerifiedProcess* ServerConnection::findVerified(const Sender& sender) const {
    // The same process as then, still running the same executable file: an exec (of anything
    // else) changes the file, an exit makes the held /proc directory unusable, and a new
    // process that reuses the pid is not the one that directory belongs to.
    for (const VerifiedProcess& process : verified_) {
        struct stat exe;
        if (process.pid == sender.pid && process.pidfdInode == sender.pidfdInode &&
            ::fstatat(process.procDir.get(), "exe", &exe, 0) == 0 && sameFile(exe, process.exe))
            return &process;
    }
    return nullptr;
}

const ServerConnection::VerifiedProcess* ServerConnection::verifiedProcess(const Sender& sender) {
    if (const VerifiedProcess* known = findVerified(sender)) return known;
    std::erase_if(verified_, [&](const VerifiedProcess& p) { return p.pid == sender.pid; });

    // Opened before the verification, which then proves through the pidfd that the process
    // with this pid was alive all along: the directory is that process's. The executable is
    // remembered only if it is the same file before and after, so the file verified is it.
    const std::string procPath = "/proc/" + std::to_string(sender.pid);
    Platform::Fd procDir(::open(procPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat before;
    struct stat after;
    if (!procDir || ::fstatat(procDir.get(), "exe", &before, 0) != 0) return nullptr;
    const int pidfd = sender.pidfd ? sender.pidfd.get() : -1;
    const auto facts = processVerifier().verifyProcess(sender.pid, pidfd);
    if (!facts || !requirement_->isSatisfiedBy(*facts)) return nullptr;
    if (::fstatat(procDir.get(), "exe", &after, 0) != 0 || !sameFile(before, after)) return nullptr;
    // Taken after the verification: every byte queued by now, read or not, lies before it.
    const std::uint64_t trustedFrom = streamPositionNow();
    if (verified_.size() >= kMaxVerifiedProcesses) verified_.erase(verified_.begin());
    verified_.push_back(
        VerifiedProcess{sender.pid, sender.pidfdInode, std::move(procDir), after, trustedFrom});
    return &verified_.back();
}

std::uint64_t ServerConnection::streamPositionNow() const {
    int queued = 0;
    if (::ioctl(socket_.get(), SIOCINQ, &queued) != 0 || queued < 0) return UINT64_MAX;
    return received_ + static_cast<std::uint64_t>(queued);
}

bool ServerConnection::send(std::string_view json) const { return sendMessage(socket_.get(), json); }

bool ServerConnection::deny() {
    send(Varlink::encodeError({"org.varlink.service.PermissionDenied", "{}"}));
    return false;
}

bool ServerConnection::handle(std::string_view message, const Contributions& contributions) {
    if (!admits(contributions)) return deny();
    if (!slot_.promote()) return false;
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
            if (!sentAfterVerification(contributions)) return deny();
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
