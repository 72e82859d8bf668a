// Admission of a new connection, in a fixed order: requirement first, then the user checks,
// then the connection is equipped with its own policy and Service.
#include "helper/Listener.h"

#include <memory>
#include <variant>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/ServedUser.h"
#include "helper/Idle.h"
#include "helper/Service.h"

namespace Helper {

bool Listener::shouldAcceptNewConnection(Transport::Listener&, Transport::Connection& connection) {
    connection.setCodeSigningRequirement(HelperShared::HelperIDs::clientRequirement());

    auto decision = HelperShared::ServedUser::of(connection.effectiveUserIdentifier());
    auto* served = std::get_if<HelperShared::ServedUser>(&decision);
    if (served == nullptr) return false;

    connection.setExportedInterface(Transport::Interface::kolvaneHelperProtocol());
    connection.setExportedObject(std::make_shared<Service>(std::move(served->policy), served->record.group));
    connection.resume();
    Idle::touch();
    return true;
}

}  // namespace Helper
