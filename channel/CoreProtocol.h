// The messages between the daemon's privileged core and its unprivileged front, in a small
// fixed binary form with hard limits. Each message is one record of a SOCK_SEQPACKET channel
// that stands for one client connection: the channel, not anything inside a message, says
// whose connection it is. The decoders are pure functions on the record's bytes; they accept
// exactly what the encoders write and nothing else (no trailing bytes, no unknown types, no
// count or length over its limit).
//
// Front to core:
//   Run         type 1, u8 progress (0 or 1), u32 count (<= kMaxOperations), then per
//               operation u8 kind (the index in PrivOp::kinds) and that kind's paths, each a
//               u32 length and its bytes (any: the policy judges them). A count of 0 stands for a batch the
//               front could not decode: it is answered as undecodable.
//   Executable  type 2, i32 pid (> 0); the sender's pidfd may travel along (SCM_RIGHTS).
//   Promote     type 3: the connection's first request passed the signature gate.
// Core to front:
//   Progress    type 1, u32 index (of the operation in the Run), u64 entriesDone, entriesTotal,
//               bytesDone, bytesTotal, u32 length (<= kMaxPhaseBytes) and the phase's bytes
//   Outcome     type 2, u8 success, u8 has message, u32 length, the message's bytes, u8 has
//               failed operation, u32 its index (0 when none)
//   Executable  type 3, u8 opened; when 1, the executable's descriptor and its witness travel
//               along (see SenderImage in Handover.h)
//   Promoted    type 4, u8 admitted
// Integers are in the host's byte order: both ends are the same program on the same machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "HelperShared/PrivOp.h"

namespace Helper::CoreProtocol {

// The most operations one Run may carry: the contract's limit (a longer batch is sent as
// undecodable, as the Service would answer it).
inline constexpr std::size_t kMaxOperations = HelperShared::KolvaneHelperProtocol::kMaxOperations;
// The longest phase name of a progress report ("remove-source" and the like).
inline constexpr std::size_t kMaxPhaseBytes = 32;
// The longest record either way. A Run's record is shorter than the Varlink message it came
// from (at most 1 MiB); an outcome names at most two of its paths.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 22;

struct Run {
    bool progress = false;
    // nullopt: the client's batch did not decode (or held no operation); it is answered as
    // undecodable.
    std::optional<std::vector<HelperShared::PrivOp>> operations;
    bool operator==(const Run&) const = default;
};
struct Executable {
    pid_t pid = 0;
    bool operator==(const Executable&) const = default;
};
struct Promote {
    bool operator==(const Promote&) const = default;
};
using Request = std::variant<Run, Executable, Promote>;

struct Progress {
    std::uint32_t index = 0;  // of the operation in the Run
    std::uint64_t entriesDone = 0;
    std::uint64_t entriesTotal = 0;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::string phase;  // empty: none named
    bool operator==(const Progress&) const = default;
};
struct Outcome {
    bool success = false;
    std::optional<std::string> message;
    std::optional<std::uint32_t> failed;  // the operation that failed in execution
    bool operator==(const Outcome&) const = default;
};
struct ExecutableOpened {
    bool opened = false;
    bool operator==(const ExecutableOpened&) const = default;
};
struct Promoted {
    bool admitted = false;
    bool operator==(const Promoted&) const = default;
};
using Event = std::variant<Progress, Outcome, ExecutableOpened, Promoted>;

// The Run a front sends for a client's batch: its operations when every one decodes and the
// batch fits the limits, else none (undecodable).
Run runOf(const HelperShared::KolvaneHelperProtocol::Batch& batch, bool progress);

std::string encode(const Request& request);
std::string encode(const Event& event);
// nullopt for anything that is not exactly one well-formed record.
std::optional<Request> decodeRequest(std::string_view record);
std::optional<Event> decodeEvent(std::string_view record);

// A service's progress report as a record (its kind is the front's to know: it sent the Run).
Progress progressOf(const HelperShared::KolvaneHelperProtocol::RunProgress& progress);
// A report for `operations` (the Run it is about) in the protocol's terms; nullopt when its
// index is not one of theirs.
std::optional<HelperShared::KolvaneHelperProtocol::RunProgress> runProgressOf(
    const Progress& progress, std::span<const HelperShared::PrivOp> operations);

}  // namespace Helper::CoreProtocol
