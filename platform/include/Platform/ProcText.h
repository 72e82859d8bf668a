// Reading the small texts the kernel keeps in /proc and /sys ("Key:\tnumber\tnumber...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// At most `limit` bytes of the file `name` below the directory `dir`; "" when it cannot be
// opened.
std::string readSmallFile(int dir, const char* name, std::size_t limit = 4096);

// The number at `position` (from 0) of the blank-separated numbers that follow the first
// `key` in `text` (a key with its line start, such as "\nUid:"); nullopt when the key is
// missing or that number is not a non-negative decimal.
std::optional<std::uint64_t> numberAfter(std::string_view text, std::string_view key, int position = 0);

}  // namespace Platform
