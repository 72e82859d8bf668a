// The helper's Varlink wire protocol: decoding of calls, encoding of replies (the framing of a
// stream into messages is FrameReader's).
// Pure functions on bytes; no I/O. The server transport and the client library both use it;
// members may be added, never changed.
//
// Errors: what a peer sent is judged by value: a call that does not decode is an ErrorReply to
// send back or a Fatal that ends the connection; nothing throws for a peer's bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "Varlink/Limits.h"

namespace Varlink {

inline constexpr std::string_view kServiceInterface = "org.varlink.service";
inline constexpr std::string_view kVendor = "Kolvane";
inline constexpr std::string_view kUrl = "https://kolvane.com/";

enum class Method { Run, Version, GetInfo, GetInterfaceDescription };

struct Call {
    Method method;
    bool oneway = false;  // the peer asked for no reply
    bool more = false;    // the peer accepts several replies ("continues") before the last
    // Run: nullopt when "batch" is missing or is not an array of arrays of strings.
    std::optional<HelperShared::KolvaneHelperProtocol::Batch> batch;
    std::string interfaceArgument;  // GetInterfaceDescription: the "interface" parameter
};

// A call that is answered with a Varlink error; the connection stays open.
struct ErrorReply {
    std::string error;           // e.g. "org.varlink.service.MethodNotFound"
    std::string parametersJson;  // a JSON object, e.g. {"method":"x.Y"}
};

// A message that is not a JSON object with a string "method": the connection ends.
struct Fatal {
    std::string reason;
};

using Decoded = std::variant<Call, ErrorReply, Fatal>;

// Decodes one message; `interfaceName` is the helper's interface (HelperIDs::machService).
// Beyond the bare protocol:
// - "more": true is accepted on every method; only Run streams (progress replies), the
//   others answer with their one reply as Varlink allows.
// - "upgrade": true, or a flag that is not a boolean: InvalidParameter naming the flag.
// - "parameters" other than absent, null or an object: InvalidParameter "parameters".
// - A parameter the method does not declare: InvalidParameter naming it (our only clients
//   send exactly the declared ones, and a misspelt "batch" should not be read as missing).
// - Unknown top-level members of the call object are ignored, for later protocol revisions.
// - A syntax error, invalid UTF-8, nesting deeper than kMaxNestingDepth, more than
//   kMaxValues values, a duplicate key anywhere, or a message over kMaxMessageBytes: Fatal.
Decoded decodeCall(std::string_view message, std::string_view interfaceName);

// The interface description served by GetInterfaceDescription: ours for `interfaceName`,
// the standard one for kServiceInterface.
std::string interfaceDescription(std::string_view interfaceName);

// Encoded replies, each a JSON object without the terminating NUL.
// `failed`: the operation that failed in execution, sent (as "index") only in the last reply of
// a Run called with "more".
std::string encodeRunReply(bool success, const std::optional<std::string>& message,
                           std::optional<std::size_t> failed = std::nullopt);
// A progress reply of Run ("continues": true): index and kind, each count that is known
// (a done count when it or its total is not 0, a total when it is not 0), nothing else.
std::string encodeRunProgress(const HelperShared::KolvaneHelperProtocol::RunProgress& progress);
std::string encodeVersionReply(std::string_view version);
std::string encodeGetInfo(std::string_view interfaceName);
std::string encodeInterfaceDescription(std::string_view description);
std::string encodeError(const ErrorReply& error);

// Whether `text` is valid UTF-8 (the only strings JSON can carry unchanged).
bool isValidUtf8(std::string_view text);

// Requests, for clients. Strings that are not valid UTF-8 are sent with U+FFFD in place of
// each bad byte; check them with isValidUtf8 first where that would change their meaning.
// With `more`, the helper streams progress replies before the last one (decodeRunStream).
std::string encodeRunCall(std::string_view interfaceName,
                          const HelperShared::KolvaneHelperProtocol::Batch& batch, bool more = false);
std::string encodeVersionCall(std::string_view interfaceName);

// Replies, for clients. A Varlink error reply decodes to ErrorReply; anything that is not
// a well-formed reply of that call (including success paired with a message, or failure
// without one, or a streamed "continues" reply) to Fatal.
struct RunReply {
    bool success = false;
    std::optional<std::string> message;
    std::optional<std::size_t> failed;  // "index": the operation that failed in execution
};
struct VersionReply {
    std::string version;
};
std::variant<RunReply, ErrorReply, Fatal> decodeRunReply(std::string_view message);
// A reply to a Run called with "more": a progress reply, or the last reply as decodeRunReply
// decodes it. A progress reply with any member other than its own, or a count that is not
// a non-negative integer below 2^64, is Fatal.
using RunProgress = HelperShared::KolvaneHelperProtocol::RunProgress;
std::variant<RunProgress, RunReply, ErrorReply, Fatal> decodeRunStream(std::string_view message);
std::variant<VersionReply, ErrorReply, Fatal> decodeVersionReply(std::string_view message);

}  // namespace Varlink
