// Records longer than a channel's buffer takes in one datagram (its size is bounded by the
// system's net.core.wmem_max unless the core may raise it): such a record travels as a datagram
// of one zero byte (no record type is 0) carrying a sealed memfd that holds the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Fd.h"

namespace Helper::LongRecord {

// The datagram that stands for a record in a memfd.
inline constexpr std::string_view kMarker{"\0", 1};

// A memfd holding `record`, sealed against every change; invalid (errno set) when none can be
// made.
Platform::Fd spill(std::string_view record);
// The record in `fd`: only a memfd sealed against writing, shrinking and growing, of at most
// CoreProtocol::kMaxRecordBytes (so that nothing changes or blocks while it is read); nullopt
// for anything else.
std::optional<std::string> unspill(int fd);

}  // namespace Helper::LongRecord
