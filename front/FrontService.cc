#include "front/FrontService.h"

#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "channel/CoreProtocol.h"
#include "channel/LongRecord.h"
#include "channel/SocketMessage.h"

namespace Helper {

namespace {

namespace Wire = CoreProtocol;

void sendRecord(int channel, const std::string& record) {
    ssize_t n;
    do {
        n = ::send(channel, record.data(), record.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(record.size())) return;
    if (n < 0 && errno == EMSGSIZE) {
        const Platform::Fd spilled = LongRecord::spill(record);
        const int fd = spilled.get();
        if (spilled &&
            Transport::sendMessageWithDescriptors(channel, LongRecord::kMarker.data(),
                                                  LongRecord::kMarker.size(), std::span<const int>(&fd, 1)))
            return;
    }
    throw std::runtime_error("the core's channel failed");
}

// The next event, with the descriptors that came with it (at most two).
Wire::Event receiveEvent(int channel, std::vector<Platform::Fd>* passed = nullptr) {
    ssize_t size;
    do {
        size = ::recv(channel, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size <= 0 || static_cast<std::size_t>(size) > Wire::kMaxRecordBytes)
        throw std::runtime_error("the core's channel ended");
    std::string record(static_cast<std::size_t>(size), '\0');
    Transport::SocketMessage message = Transport::receiveMessage(channel, record.data(), record.size(), 2);
    if (message.bytes == size && record == LongRecord::kMarker && message.descriptors.size() == 1) {
        std::optional<std::string> spilled = LongRecord::unspill(message.descriptors.front().get());
        message.descriptors.clear();
        record = spilled.value_or(std::string());
    }
    std::optional<Wire::Event> event =
        message.bytes == size && !message.controlTruncated ? Wire::decodeEvent(record) : std::nullopt;
    if (!event) throw std::runtime_error("the core sent a malformed record");
    if (passed) *passed = std::move(message.descriptors);
    return std::move(*event);
}

}  // namespace

Transport::SenderImage askForSenderImage(int channel, pid_t pid, int pidfd) try {
    const std::string record = Wire::encode(Wire::Request{Wire::Executable{pid}});
    const int fds[1] = {pidfd};
    if (!Transport::sendMessageWithDescriptors(channel, record.data(), record.size(),
                                               std::span<const int>(fds, pidfd >= 0 ? 1 : 0)))
        return {};
    std::vector<Platform::Fd> passed;
    const Wire::Event event = receiveEvent(channel, &passed);
    const auto* opened = std::get_if<Wire::ExecutableOpened>(&event);
    if (opened == nullptr || !opened->opened || passed.size() != 2) return {};
    return {std::move(passed[0]), std::move(passed[1])};
} catch (const std::runtime_error&) {
    return {};
}

bool askForPromotion(int channel) try {
    sendRecord(channel, Wire::encode(Wire::Request{Wire::Promote{}}));
    const Wire::Event event = receiveEvent(channel);
    const auto* promoted = std::get_if<Wire::Promoted>(&event);
    return promoted != nullptr && promoted->admitted;
} catch (const std::runtime_error&) {
    return false;
}

void FrontService::version(VersionReply reply) { reply(std::string(HelperShared::HelperIDs::version)); }

void FrontService::run(Batch batch, RunReply reply) {
    runWithProgress(
        std::move(batch),
        [&reply](bool success, std::optional<std::string> message, std::optional<std::size_t>) {
            reply(success, std::move(message));
        },
        nullptr);
}

void FrontService::runWithProgress(Batch batch, RunLastReply reply, RunProgressReply progress) {
    sendRecord(channel_, Wire::encode(Wire::Request{Wire::runOf(batch, progress != nullptr)}));
    for (;;) {
        Wire::Event event = receiveEvent(channel_);
        if (auto* outcome = std::get_if<Wire::Outcome>(&event)) {
            std::optional<std::size_t> failed;
            if (outcome->failed) failed = *outcome->failed;
            reply(outcome->success, std::move(outcome->message), failed);
            return;
        }
        const auto* report = std::get_if<Wire::Progress>(&event);
        if (report == nullptr || !progress) throw std::runtime_error("the core answered out of turn");
        if (auto decoded = Wire::runProgressOf(*report)) progress(*decoded);
    }
}

}  // namespace Helper
