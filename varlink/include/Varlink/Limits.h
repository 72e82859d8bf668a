// The limits of the Varlink codec on what a peer controls: the framing (FrameReader) and the
// decoding (Varlink.h) enforce them, and the client library checks a call against them first.
#pragma once

#include <cstddef>

namespace Varlink {

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;  // one message, without its NUL
inline constexpr std::size_t kMaxNestingDepth = 16;       // JSON arrays/objects
// JSON values in one message (each array, object, string, number, literal): a batch of
// thousands of operations fits, a megabyte of `[[],[],...]` does not.
inline constexpr std::size_t kMaxValues = 1 << 15;

}  // namespace Varlink
