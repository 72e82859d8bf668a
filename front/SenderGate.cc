// The sender gate (see SenderGate.h).
#include "front/SenderGate.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CodeSign/ProcessVerifier.h"
#include "CodeSign/Verifier.h"
#include "Platform/ProcText.h"
#include "Platform/Process.h"

namespace Transport::detail {

namespace {

// Processes a connection remembers as verified (the client, and a few it handed over to).
constexpr std::size_t kMaxVerifiedProcesses = 4;
// Longest /proc/<pid>/status read; the Uid line comes within the first few hundred bytes.
constexpr std::size_t kMaxStatusBytes = 4096;

// One verifier for the process: its cache is the only structure connections share.
CodeSign::ProcessVerifier& processVerifier() {
    static CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    return verifier;
}

// Images verified on any connection, shared by them all: a process that
// opens another connection costs one read of its witness, not a request to the opener. Only
// the witness and the requirement it was verified against are kept; an entry whose witness
// has ended is dropped when looked at.
class KnownImages {
public:
    std::shared_ptr<const Platform::Fd> find(pid_t pid, ino_t pidfdInode, uid_t peerUid,
                                             const CodeSign::Requirement* requirement) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->pid != pid || it->pidfdInode != pidfdInode || it->peerUid != peerUid ||
                it->requirement != requirement)
                continue;
            if (imageLives(it->witness->get())) return it->witness;
            entries_.erase(it);
            return nullptr;
        }
        return nullptr;
    }
    void add(pid_t pid, ino_t pidfdInode, uid_t peerUid, const CodeSign::Requirement* requirement,
             std::shared_ptr<const Platform::Fd> witness) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& e) { return e.pid == pid; });
        if (entries_.size() >= kMaxKnownImages) entries_.erase(entries_.begin());
        entries_.push_back({pid, pidfdInode, peerUid, requirement, std::move(witness)});
    }

private:
    // Processes remembered in all (oldest forgotten first): each holds a descriptor.
    static constexpr std::size_t kMaxKnownImages = 64;
    struct Entry {
        pid_t pid;
        ino_t pidfdInode;
        uid_t peerUid;  // the connection's, which the opener checked the process against
        const CodeSign::Requirement* requirement;
        std::shared_ptr<const Platform::Fd> witness;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
};

KnownImages& knownImages() {
    static KnownImages* const known = new KnownImages;  // outlives the detached connection threads
    return *known;
}

}  // namespace

SenderGate::SenderGate(int socket, uid_t peerUid, std::shared_ptr<const CodeSign::Requirement> requirement,
                       OpenSenderImage openImage)
    : socket_(socket),
      peerUid_(peerUid),
      requirement_(std::move(requirement)),
      openImage_(std::move(openImage)) {}

bool SenderGate::admits(const Contributions& contributions, std::uint64_t received) {
    if (!requirement_) return false;
    for (const Contribution& c : contributions) {
        // Bytes without kernel credentials, from another user, from a process that has
        // already gone, or from another user namespace (whose processes may present any
        // executable and any pid) cannot be attributed to a signed client of this user. The
        // image opener checks the namespace of each process it opens; a process it opened stays
        // in it, as a change of namespace is a call the signed program would have to make itself.
        if (!c.sender || c.sender->exited || !actsAsPeer(*c.sender)) return false;
        if (verifiedProcess(*c.sender, received) == nullptr) return false;
    }
    return true;
}

// Exec keeps the pid and the pidfd, so a verification made after bytes arrived cannot tell
// "sent, then exec'd into the signed program" from "sent by the signed program". Bytes count
// only if they were queued after a verification of their sender had ended: from then on
// the process runs signed code, which does not exec in place into anything unsigned.
bool SenderGate::sentAfterVerification(const Contributions& contributions) const {
    for (const Contribution& c : contributions) {
        const VerifiedProcess* process = c.sender ? findVerified(*c.sender) : nullptr;
        if (process == nullptr || c.firstByte < process->trustedFrom) return false;
    }
    return true;
}

// SO_PEERCRED gave the peer's effective user id, while the credentials of each message carry
// the sender's real one: a set-user-ID client is judged by its effective id, as admission was.
bool SenderGate::actsAsPeer(const Sender& sender) const {
    if (sender.uid == peerUid_) return true;
    if (!sender.pidfd) return false;
    const std::string procPath = "/proc/" + std::to_string(sender.pid);
    Platform::Fd procDir(::open(procPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!procDir) return false;
    // "Uid:\treal\teffective\t...".
    const std::optional<std::uint64_t> effective =
        Platform::numberAfter(Platform::readSmallFile(procDir.get(), "status", kMaxStatusBytes), "\nUid:", 1);
    // The sender is still alive after the read, so the pid named it all along.
    return effective && *effective == peerUid_ && !Platform::Process::ended(sender.pidfd.get());
}

const SenderGate::VerifiedProcess* SenderGate::findVerified(const Sender& sender) const {
    // The same process as then, still running the same image: the witness reads nothing after
    // an exec or the end of the process it was opened for, and a new process that reuses the
    // pid has another pidfd.
    for (const VerifiedProcess& process : verified_) {
        if (process.pid == sender.pid && process.pidfdInode == sender.pidfdInode &&
            imageLives(process.witness->get()))
            return &process;
    }
    return nullptr;
}

const SenderGate::VerifiedProcess* SenderGate::verifiedProcess(const Sender& sender, std::uint64_t received) {
    if (const VerifiedProcess* known = findVerified(sender)) return known;
    std::erase_if(verified_, [&](const VerifiedProcess& p) { return p.pid == sender.pid; });
    std::optional<VerifiedProcess> process = verifyThroughImage(sender);
    if (!process) return nullptr;
    // Taken after the verification: every byte queued by now, read or not, lies before it.
    process->trustedFrom = streamPositionNow(received);
    if (verified_.size() >= kMaxVerifiedProcesses) verified_.erase(verified_.begin());
    verified_.push_back(std::move(*process));
    return &verified_.back();
}

// The executable is opened by someone allowed to (it checks that the process acts for this
// connection's user and that the file is one that user may read), after the witness; so while
// the witness reads, the process runs the image of the file verified here. A process verified
// so on another connection of this process is known by its witness alone: alive, it proves
// that the process has run that image ever since, and the caller marks the stream position
// from now on, as after a verification.
std::optional<SenderGate::VerifiedProcess> SenderGate::verifyThroughImage(const Sender& sender) {
    VerifiedProcess process;
    process.pid = sender.pid;
    process.pidfdInode = sender.pidfdInode;
    process.witness = knownImages().find(sender.pid, sender.pidfdInode, peerUid_, requirement_.get());
    if (process.witness) return process;
    SenderImage image = openImage_(sender.pid, sender.pidfd ? sender.pidfd.get() : -1);
    if (!image.executable || !image.witness) return std::nullopt;
    const auto facts = processVerifier().verifyExecutable(image.executable.get());
    if (!facts || !requirement_->isSatisfiedBy(*facts) || !imageLives(image.witness.get()))
        return std::nullopt;
    process.witness = std::make_shared<const Platform::Fd>(std::move(image.witness));
    knownImages().add(sender.pid, sender.pidfdInode, peerUid_, requirement_.get(), process.witness);
    return process;
}

std::uint64_t SenderGate::streamPositionNow(std::uint64_t received) const {
    int queued = 0;
    if (::ioctl(socket_, SIOCINQ, &queued) != 0 || queued < 0) return UINT64_MAX;
    return received + static_cast<std::uint64_t>(queued);
}

}  // namespace Transport::detail
