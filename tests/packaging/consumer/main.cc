// Prints the service name and the wire form of a move, using only the installed headers.
#include <iostream>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/PrivOp.h"

int main() {
    std::cout << HelperShared::HelperIDs::machService;
    for (const std::string& s : HelperShared::PrivOp::move("/a/A.app", "/Applications/A.app").wire())
        std::cout << ' ' << s;
    std::cout << '\n';
}
