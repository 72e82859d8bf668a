// The one error of the file operations (Platform/FileOps.h): an execution failure, thrown with
// the message the client is answered with.
#pragma once

#include <string>
#include <system_error>

namespace Platform {

// An execution failure; what() is the whole message for the client, naming the operation,
// its path(s) and the system's description of the error.
class OperationError : public std::system_error {
public:
    OperationError(int err, std::string message);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace Platform
