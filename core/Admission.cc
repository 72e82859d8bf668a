// Who is served (see Admission.h).
#include "core/Admission.h"

#include <memory>
#include <variant>

#include "HelperShared/ServedUser.h"
#include "core/Idle.h"
#include "core/Service.h"

namespace Helper {

std::shared_ptr<HelperShared::KolvaneHelperProtocol> admit(uid_t uid) {
    auto decision = HelperShared::ServedUser::of(uid);
    auto* served = std::get_if<HelperShared::ServedUser>(&decision);
    if (served == nullptr) return nullptr;
    auto service = std::make_shared<Service>(std::move(served->policy), served->record.group);
    Idle::touch();
    return service;
}

}  // namespace Helper
