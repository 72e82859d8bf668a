// The sender gate: the one place that decides whether a message of a connection is admitted.
// Every process that sent bytes of it must run as the connection's user and carry a signature
// that satisfies the client requirement; a Run counts only if all its bytes were queued after
// its senders had been verified.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CodeSign/Requirement.h"
#include "Platform/Fd.h"
#include "channel/Handover.h"
#include "front/Sender.h"

namespace Transport::detail {

// A process that sent bytes of a message, and the stream position of its first one.
struct Contribution {
    std::shared_ptr<const Sender> sender;  // null: bytes without kernel credentials
    std::uint64_t firstByte = 0;
};
using Contributions = std::vector<Contribution>;

class SenderGate {
public:
    // `socket` is the connection's (stays owned by the caller); `requirement` null admits nothing.
    // `openImage` opens each new sender's executable and its witness (the gate cannot: it runs
    // confined); the gate reads the witness for every later message of that process instead
    // of asking again.
    SenderGate(int socket, uid_t peerUid, std::shared_ptr<const CodeSign::Requirement> requirement,
               OpenSenderImage openImage);

    // Every contributor is verified: remembered from an earlier message, or verified now.
    // `received`: the bytes read from the socket so far.
    bool admits(const Contributions& contributions, std::uint64_t received);
    // Every contributor's bytes were queued after its verification had ended.
    bool sentAfterVerification(const Contributions& contributions) const;

private:
    // A process found to satisfy the requirement, so that its next requests cost one stat
    // instead of a full process verification.
    struct VerifiedProcess {
        pid_t pid = 0;
        ino_t pidfdInode = 0;
        // Stream position from which bytes were queued only after the verification ended.
        std::uint64_t trustedFrom = 0;
        // Reads nothing once the process execs or ends.
        std::shared_ptr<const Platform::Fd> witness;
    };

    bool actsAsPeer(const Sender& sender) const;
    const VerifiedProcess* verifiedProcess(const Sender& sender, std::uint64_t received);
    const VerifiedProcess* findVerified(const Sender& sender) const;
    std::optional<VerifiedProcess> verifyThroughImage(const Sender& sender);
    std::uint64_t streamPositionNow(std::uint64_t received) const;

    const int socket_;
    const uid_t peerUid_;
    const std::shared_ptr<const CodeSign::Requirement> requirement_;
    const OpenSenderImage openImage_;
    std::vector<VerifiedProcess> verified_;  // most recently verified last
};

}  // namespace Transport::detail
