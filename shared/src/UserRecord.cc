/*
 * Looks up an account by uid or by name through the reentrant passwd calls. Both lookups share one
 * loop that handles retries and buffer growth, and an unknown account and a failed lookup both
 * come back as nullopt.
 */
#include "HelperShared/UserRecord.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace HelperShared {

namespace {

using Lookup = std::function<int(passwd&, char*, std::size_t, passwd*&)>;

// Runs `lookup` with a buffer that grows on ERANGE up to the limit.
std::optional<UserRecord> read(const Lookup& lookup) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when it has no suggestion; 1024 bytes is then the starting size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd record{};
        passwd* found = nullptr;
        const int error = lookup(record, buffer.data(), buffer.size(), found);
        if (error == EINTR) continue;
        // The limit is tested before doubling, so the last buffer can be larger than kMaxBytes.
        // Once it is reached, ERANGE falls through and ends as nullopt.
        if (error == ERANGE && buffer.size() < UserRecord::kMaxBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The passwd calls report a missing account as error 0 with a null result, so both must be
        // tested.
        if (error != 0 || found == nullptr) return std::nullopt;
        // A null field becomes empty text; for the home, ServedUser::decide then answers NoHome.
        return UserRecord{found->pw_name != nullptr ? found->pw_name : "", found->pw_uid, found->pw_gid,
                          found->pw_dir != nullptr ? found->pw_dir : ""};
    }
}

}  // namespace

std::optional<UserRecord> UserRecord::ofUid(std::uint32_t uid) {
    return read([uid](passwd& record, char* buffer, std::size_t size, passwd*& found) {
        return ::getpwuid_r(uid, &record, buffer, size, &found);
    });
}

std::optional<UserRecord> UserRecord::ofName(const std::string& name) {
    return read([&name](passwd& record, char* buffer, std::size_t size, passwd*& found) {
        return ::getpwnam_r(name.c_str(), &record, buffer, size, &found);
    });
}

}  // namespace HelperShared
