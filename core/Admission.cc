// Who is served (see Admission.h).
#include "core/Admission.h"

#include <utility>
#include <variant>

#include "core/Idle.h"

namespace Helper {

std::optional<HelperShared::ServedUser> admit(uid_t uid) {
    auto decision = HelperShared::ServedUser::of(uid);
    auto* served = std::get_if<HelperShared::ServedUser>(&decision);
    if (served == nullptr) return std::nullopt;
    Idle::touch();
    return std::move(*served);
}

}  // namespace Helper
