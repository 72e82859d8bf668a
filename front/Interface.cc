// The interface the helper exports on its connections.
#include "HelperShared/HelperIDs.h"
#include "Varlink/Varlink.h"
#include "front/Connections.h"

namespace Transport {

Interface Interface::kolvaneHelperProtocol() {
    const std::string name(HelperShared::HelperIDs::machService);
    return Interface{name, Varlink::interfaceDescription(name)};
}

}  // namespace Transport
