// The helper's Varlink wire protocol: framing, decoding of calls, encoding of replies.
// Pure functions on bytes; no I/O. (Interface agreed between the codec, the server
// transport and the client library; the codec may add members but keeps these.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HelperShared/KolvaneHelperProtocol.h"

namespace Varlink {

// Limits on what a peer controls.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;  // one message, without its NUL
inline constexpr std::size_t kMaxNestingDepth = 16;       // JSON arrays/objects

// Splits a byte stream into NUL-terminated messages.
class FrameReader {
public:
    // Appends received bytes. Returns false once the pending message exceeds
    // kMaxMessageBytes (the stream is then unusable).
    bool append(std::string_view bytes);
    // The next complete message (without its NUL), if any.
    std::optional<std::string> next();
    // Bytes of an incomplete message held.
    std::size_t pending() const;

private:
    std::string buffer_;
    std::size_t scanned_ = 0;
    std::size_t start_ = 0;
};

enum class Method { Run, Version, GetInfo, GetInterfaceDescription };

struct Call {
    Method method;
    bool oneway = false;  // the peer asked for no reply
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

// `interfaceName` is the helper's interface (HelperIDs::machService).
Decoded decodeCall(std::string_view message, std::string_view interfaceName);

// The interface description served by GetInterfaceDescription.
std::string interfaceDescription(std::string_view interfaceName);

// Encoded replies, each a JSON object without the terminating NUL.
std::string encodeRunReply(bool success, const std::optional<std::string>& message);
std::string encodeVersionReply(std::string_view version);
std::string encodeGetInfo(std::string_view interfaceName);
std::string encodeInterfaceDescription(std::string_view description);
std::string encodeError(const ErrorReply& error);

// Requests, for clients.
std::string encodeRunCall(std::string_view interfaceName, const HelperShared::KolvaneHelperProtocol::Batch& batch);
std::string encodeVersionCall(std::string_view interfaceName);

}  // namespace Varlink
