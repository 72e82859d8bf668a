#include "KolvaneClient/OutcomeUnknown.h"

#include <cstddef>
#include <utility>

namespace KolvaneClient {

namespace {

// At most this many paths are written into an OutcomeUnknown's text; paths() has them all.
constexpr std::size_t kPathsInMessage = 8;

std::string unknownOutcome(const std::string& cause, const std::vector<std::string>& paths) {
    std::string text =
        cause + " after the batch was sent: its outcome is unknown (it may have run in part or in whole)";
    if (paths.empty()) return text;
    text += "; look at ";
    for (std::size_t i = 0; i < paths.size() && i < kPathsInMessage; ++i)
        text += (i == 0 ? "" : ", ") + paths[i];
    if (paths.size() > kPathsInMessage)
        text += " and " + std::to_string(paths.size() - kPathsInMessage) + " more";
    return text;
}

}  // namespace

OutcomeUnknown::OutcomeUnknown(const std::string& cause, std::vector<std::string> paths)
    : ClientError(unknownOutcome(cause, paths)), paths_(std::move(paths)) {}

}  // namespace KolvaneClient
