// A user's record in the user database, as the helper and its clients read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace HelperShared {

struct UserRecord {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t group = 0;  // the primary group
    std::string home;         // empty when the record names none

    // The record of `uid`, or of the user called `name`; nullopt when there is none, or when
    // the database fails or answers with a record larger than kMaxBytes. Re-entrant
    // (getpwuid_r, getpwnam_r): connection threads look records up at the same time.
    static std::optional<UserRecord> ofUid(std::uint32_t uid);
    static std::optional<UserRecord> ofName(const std::string& name);

    // A record larger than this is not one we trust to be real.
    static constexpr std::size_t kMaxBytes = 1 << 20;
};

}  // namespace HelperShared
