// Fuzz target over the codec: framing, call decoding, reply decoding and re-encoding.
// Besides not crashing, it checks that framing does not depend on how the stream is split,
// that every encoder emits JSON the parser accepts, and that decoded batches survive a
// round trip through the client's encoder unchanged. How to build and run it: docs/testing.md.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Json.h"
#include "Varlink/FrameReader.h"
#include "Varlink/Varlink.h"

namespace {

constexpr std::string_view kInterface = "com.kolvane.desktop.helper";

void require(bool condition) {
    if (!condition) std::abort();
}

bool parses(const std::string& text) {
    return std::holds_alternative<Varlink::Json::Value>(
        Varlink::Json::parse(text, Varlink::kMaxNestingDepth));
}

constexpr std::size_t kSmallValueLimit = 24;

std::size_t valuesIn(const Varlink::Json::Value& value) {
    std::size_t count = 1;
    if (const auto* array = value.array()) {
        for (const auto& element : *array) count += valuesIn(element);
    } else if (const auto* object = value.object()) {
        for (const auto& member : *object) count += valuesIn(member.value);
    }
    return count;
}

void checkMessage(std::string_view message) {
    const Varlink::Decoded decoded = Varlink::decodeCall(message, kInterface);
    if (const auto* call = std::get_if<Varlink::Call>(&decoded)) {
        if (call->batch) {
            const std::string again = Varlink::encodeRunCall(kInterface, *call->batch);
            const Varlink::Decoded redecoded = Varlink::decodeCall(again, kInterface);
            const auto* round = std::get_if<Varlink::Call>(&redecoded);
            // Re-encoding never adds nesting, so only the size limit can turn it away.
            if (again.size() <= Varlink::kMaxMessageBytes) {
                require(round && round->method == Varlink::Method::Run && round->batch == call->batch);
            }
            for (const auto& operation : *call->batch) {
                for (const std::string& path : operation) {
                    const std::string reply = Varlink::encodeRunReply(false, path);
                    const auto run = Varlink::decodeRunReply(reply);
                    const auto* decodedReply = std::get_if<Varlink::RunReply>(&run);
                    require(decodedReply && decodedReply->message == path);
                }
            }
        }
        if (call->method == Varlink::Method::GetInterfaceDescription) {
            require(parses(
                Varlink::encodeInterfaceDescription(Varlink::interfaceDescription(call->interfaceArgument))));
        }
    } else if (const auto* error = std::get_if<Varlink::ErrorReply>(&decoded)) {
        require(parses(Varlink::encodeError(*error)));
    }

    // The client side reads what a hostile or broken server might send.
    (void)Varlink::decodeRunReply(message);
    (void)Varlink::decodeVersionReply(message);
    // A progress reply decoded is one that its encoder gives back as it was.
    const auto streamed = Varlink::decodeRunStream(message);
    if (const auto* progress = std::get_if<Varlink::RunProgress>(&streamed)) {
        const auto again = Varlink::decodeRunStream(Varlink::encodeRunProgress(*progress));
        const auto* same = std::get_if<Varlink::RunProgress>(&again);
        require(same && *same == *progress);
    }

    // Encoders take any bytes and must still emit valid JSON, which carries the bytes
    // unchanged exactly when they are valid UTF-8.
    require(parses(Varlink::encodeRunReply(false, std::string(message))));
    auto quoted = Varlink::Json::parse(Varlink::Json::quote(message), Varlink::kMaxNestingDepth);
    const auto* text = std::get_if<Varlink::Json::Value>(&quoted);
    require(text && text->string() && (*text->string() == message) == Varlink::isValidUtf8(message));

    auto parsed = Varlink::Json::parse(message, Varlink::kMaxNestingDepth);
    if (const auto* value = std::get_if<Varlink::Json::Value>(&parsed)) {
        auto again = Varlink::Json::parse(Varlink::Json::serialise(*value), Varlink::kMaxNestingDepth);
        const auto* same = std::get_if<Varlink::Json::Value>(&again);
        require(same && *same == *value);
        // The value limit counts exactly: a text parses under it iff it holds no more values.
        const auto limited = Varlink::Json::parse(message, Varlink::kMaxNestingDepth, kSmallValueLimit);
        require(std::holds_alternative<Varlink::Json::Value>(limited) ==
                (valuesIn(*value) <= kSmallValueLimit));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The same stream, whole and in chunks whose sizes come from the input, must frame alike.
    Varlink::FrameReader whole;
    Varlink::FrameReader chunked;
    const bool wholeOk = whole.append(input);
    bool chunkedOk = true;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < size && chunkedOk; ++i) {
        const std::size_t step = 1 + static_cast<unsigned char>(input[i % size]) % 17;
        chunkedOk = chunked.append(input.substr(pos, step));
        pos += step;
    }
    require(wholeOk == chunkedOk);
    std::vector<std::string> messages;
    while (auto message = whole.next()) {
        const auto other = chunked.next();
        require(other && *other == *message);
        messages.push_back(std::move(*message));
    }
    require(!chunked.next());
    if (wholeOk) require(whole.pending() == chunked.pending());

    for (const std::string& message : messages) checkMessage(message);
    // Inputs without a NUL are still decoded as one message, so the corpus needs no framing.
    if (messages.empty()) checkMessage(input);
    return 0;
}
