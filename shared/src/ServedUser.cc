/*
 * Decides whether a uid is served and, if so, pairs its account record with the policy that judges
 * its operations. The lookup is kept apart from the decision, which can therefore run on a record
 * supplied by the caller.
 */
#include "HelperShared/ServedUser.h"

#include <string>

namespace HelperShared {

std::variant<ServedUser, ServedUser::NotServed> ServedUser::decide(std::uint32_t uid,
                                                                   const std::optional<UserRecord>& record) {
    if (uid == 0) return NotServed::Root;
    // The policy takes its home from the record but compares owners with uid, so both must
    // describe the same account.
    if (!record || record->uid != uid) return NotServed::NoRecord;
    // With an empty home, the policy's home test would accept every absolute directory.
    if (record->home.empty()) return NotServed::NoHome;
    HelperPolicy policy{record->home, uid, {std::string(applicationsRoot)}, HelperPolicy::owner};
    return ServedUser{*record, std::move(policy)};
}

std::variant<ServedUser, ServedUser::NotServed> ServedUser::of(std::uint32_t uid) {
    if (uid == 0) return NotServed::Root;
    return decide(uid, UserRecord::ofUid(uid));
}

}  // namespace HelperShared
