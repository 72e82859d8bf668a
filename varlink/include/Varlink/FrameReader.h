// The framing of the helper's Varlink protocol: a byte stream split into its messages.
// Pure; no I/O.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "Varlink/Limits.h"

namespace Varlink {

// Splits a byte stream into NUL-terminated messages. Every byte is searched for the NUL
// once, when it is appended, so reading a stream costs O(n) however it is split.
class FrameReader {
public:
    // Appends received bytes. Returns false once the pending message exceeds
    // kMaxMessageBytes (the stream is then unusable).
    bool append(std::string_view bytes);
    // The next complete message (without its NUL), if any; none once the stream is unusable.
    std::optional<std::string> next();
    // Bytes of an incomplete message held.
    std::size_t pending() const;

private:
    std::string buffer_;
    std::deque<std::size_t> ends_;  // offsets in buffer_ of the NULs not yet consumed
    std::size_t start_ = 0;         // offset of the next message to hand out
    std::size_t partial_ = 0;       // offset of the message whose NUL has not arrived
    bool overflowed_ = false;
};

}  // namespace Varlink
