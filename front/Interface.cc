// The interface the helper exports on its connections.
#include "front/Interface.h"

#include "HelperShared/HelperIDs.h"
#include "Varlink/Varlink.h"

namespace Transport {

Interface Interface::kolvaneHelperProtocol() {
    const std::string name(HelperShared::HelperIDs::machService);
    return Interface{name, Varlink::interfaceDescription(name)};
}

}  // namespace Transport
