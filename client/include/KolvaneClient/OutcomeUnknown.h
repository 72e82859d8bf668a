// The client library's error for a batch whose outcome the helper did not tell
// (KolvaneClient/Client.h).
#pragma once

#include <string>
#include <vector>

#include "KolvaneClient/ClientError.h"

namespace KolvaneClient {

// The helper went away after a batch had been sent and before it answered: the batch may have
// run in part, in whole or not at all. paths() are the batch's paths, the places to look at.
class OutcomeUnknown : public ClientError {
public:
    OutcomeUnknown(const std::string& cause, std::vector<std::string> paths);
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::vector<std::string> paths_;
};

}  // namespace KolvaneClient
