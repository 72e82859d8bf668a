// The Varlink interface the front serves on its connections.
#pragma once

#include <string>

namespace Transport {

// The interface a connection exports: its Varlink name and description.
struct Interface {
    std::string name;
    std::string description;
    // The interface made from KolvaneHelperProtocol, named HelperIDs::machService.
    static Interface kolvaneHelperProtocol();
};

}  // namespace Transport
