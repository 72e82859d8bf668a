// Fuzz target of the core's records: whatever a front sends, the decoders neither crash nor
// accept anything but the exact bytes the encoders write for what they decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channel/CoreProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace Wire = Helper::CoreProtocol;
    const std::string_view record(reinterpret_cast<const char*>(data), size);
    if (const auto request = Wire::decodeRequest(record)) {
        if (Wire::encode(*request) != record) std::abort();
        if (const auto* run = std::get_if<Wire::Run>(&*request)) {
            // A decoded Run holds operations of the contract, within its limit, or none at all.
            if (run->operations &&
                (run->operations->empty() || run->operations->size() > Wire::kMaxOperations))
                std::abort();
        }
    }
    if (const auto event = Wire::decodeEvent(record)) {
        if (Wire::encode(*event) != record) std::abort();
    }
    return 0;
}
