// Admission of a new connection, in a fixed order: requirement first, then the user checks,
// then the connection is equipped with its own policy and Service.
#include "helper/Listener.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/HelperPolicy.h"
#include "helper/Idle.h"
#include "helper/Service.h"

namespace Helper {

namespace {

// A user record larger than this is not one we trust to be real.
constexpr std::size_t kMaxPasswdBuffer = 1 << 20;

// The home directory of `uid`; nullopt when there is no record or it names no home.
// getpwuid_r, since connection threads may look up records at the same time.
std::optional<std::string> homeOf(uid_t uid) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        struct passwd record {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxPasswdBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
            return std::nullopt;
        return std::string(found->pw_dir);
    }
}

}  // namespace

bool Listener::shouldAcceptNewConnection(Transport::Listener&, Transport::Connection& connection) {
    connection.setCodeSigningRequirement(HelperShared::HelperIDs::clientRequirement());

    const uid_t uid = connection.effectiveUserIdentifier();
    if (uid == 0) return false;
    const std::optional<std::string> home = homeOf(uid);
    if (!home) return false;

    connection.setExportedInterface(Transport::Interface::kolvaneHelperProtocol());
    HelperShared::HelperPolicy policy{*home, uid, {"/Applications"}, HelperShared::HelperPolicy::owner};
    connection.setExportedObject(std::make_shared<Service>(std::move(policy)));
    connection.resume();
    Idle::touch();
    return true;
}

}  // namespace Helper
