// Whom the helper serves, and with which policy: the one rule by which the daemon admits a
// connection's user and by which `kolvanectl --dry-run` judges a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "HelperShared/HelperPolicy.h"
#include "HelperShared/UserRecord.h"

namespace HelperShared {

struct ServedUser {
    // Why a user is not served.
    enum class NotServed {
        Root,      // uid 0: root needs no helper, and a root client could name any user's files
        NoRecord,  // no user record: no home to judge paths by, no group to give bundles to
        NoHome,    // a record that names no home directory
    };

    // The applications root: where bundles are installed, and where stale staging is swept.
    static constexpr std::string_view applicationsRoot = "/Applications";

    UserRecord record;
    HelperPolicy policy;  // for record.uid, its home and the applications root

    // The decision for `uid` with its `record` as the user database gave it (nullopt: none).
    static std::variant<ServedUser, NotServed> decide(std::uint32_t uid,
                                                      const std::optional<UserRecord>& record);
    // The same, with the record read from the user database (never for root).
    static std::variant<ServedUser, NotServed> of(std::uint32_t uid);
};

}  // namespace HelperShared
