// The two calls a client can make on the helper.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace HelperShared {

class KolvaneHelperProtocol {
public:
    // A request batch: each inner list is one operation in wire form.
    using Batch = std::vector<std::vector<std::string>>;
    // Called exactly once: (true, nullopt) on success, (false, message) on failure.
    using RunReply = std::function<void(bool, std::optional<std::string>)>;
    // Called exactly once with the protocol version.
    using VersionReply = std::function<void(std::string)>;

    virtual ~KolvaneHelperProtocol() = default;

    virtual void run(Batch batch, RunReply reply) = 0;
    virtual void version(VersionReply reply) = 0;
};

}  // namespace HelperShared
