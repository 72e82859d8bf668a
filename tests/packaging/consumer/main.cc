// Prints the service name, the wire form of a move and the client's socket path, using only
// the installed headers and libraries.
#include <iostream>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/PrivOp.h"
#include "KolvaneClient/Client.h"

int main() {
    std::cout << HelperShared::HelperIDs::machService;
    for (const std::string& s : HelperShared::PrivOp::move("/a/A.app", "/Applications/A.app").wire())
        std::cout << ' ' << s;
    std::cout << ' ' << KolvaneClient::Client::defaultSocketPath() << '\n';
}
