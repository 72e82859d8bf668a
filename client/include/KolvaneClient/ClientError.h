// The error of the client library's calls (KolvaneClient/Client.h).
#pragma once

#include <stdexcept>

namespace KolvaneClient {

// Connecting failed, the helper is not root, refused the request, or closed the connection.
// A refusal of this program's code signature (org.varlink.service.PermissionDenied) says so
// and names the command that shows the signature.
class ClientError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace KolvaneClient
