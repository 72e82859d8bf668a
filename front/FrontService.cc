#include "front/FrontService.h"

#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "channel/Channel.h"
#include "channel/CoreProtocol.h"
#include "front/CoreEnded.h"

namespace Helper {

namespace {

namespace Wire = CoreProtocol;

void sendRecord(const Channel& channel, const std::string& record, std::span<const int> descriptors = {}) {
    if (!channel.send(record, descriptors)) throw std::runtime_error("the core's channel failed");
}

// The next event, with the descriptors that came with it (at most two).
Wire::Event receiveEvent(const Channel& channel, std::vector<Platform::Fd>* passed = nullptr) {
    Channel::Failure failure;
    std::optional<Channel::Received> received = channel.receive(Channel::kMaxDescriptors, &failure);
    if (!received) {
        if (failure.closed) throw Transport::CoreEnded();
        throw std::runtime_error("the core's channel failed");
    }
    std::optional<Wire::Event> event = Wire::decodeEvent(received->record);
    if (!event) throw std::runtime_error("the core sent a malformed record");
    if (passed) *passed = std::move(received->descriptors);
    return std::move(*event);
}

}  // namespace

Transport::SenderImage askForSenderImage(int channel, pid_t pid, int pidfd) try {
    const Channel core(channel);
    const int fds[1] = {pidfd};
    sendRecord(core, Wire::encode(Wire::Request{Wire::Executable{pid}}),
               std::span<const int>(fds, pidfd >= 0 ? 1 : 0));
    std::vector<Platform::Fd> passed;
    const Wire::Event event = receiveEvent(core, &passed);
    const auto* opened = std::get_if<Wire::ExecutableOpened>(&event);
    if (opened == nullptr || !opened->opened || passed.size() != 2) return {};
    return {std::move(passed[0]), std::move(passed[1])};
} catch (const std::runtime_error&) {
    return {};
}

bool askForPromotion(int channel) try {
    const Channel core(channel);
    sendRecord(core, Wire::encode(Wire::Request{Wire::Promote{}}));
    const Wire::Event event = receiveEvent(core);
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
    const Channel core(channel_);
    const Wire::Run run = Wire::runOf(batch, progress != nullptr);
    sendRecord(core, Wire::encode(Wire::Request{run}));
    const std::span<const HelperShared::PrivOp> operations =
        run.operations ? std::span<const HelperShared::PrivOp>(*run.operations)
                       : std::span<const HelperShared::PrivOp>();
    for (;;) {
        Wire::Event event = receiveEvent(core);
        if (auto* outcome = std::get_if<Wire::Outcome>(&event)) {
            std::optional<std::size_t> failed;
            if (outcome->failed) failed = *outcome->failed;
            reply(outcome->success, std::move(outcome->message), failed);
            return;
        }
        const auto* report = std::get_if<Wire::Progress>(&event);
        if (report == nullptr || !progress) throw std::runtime_error("the core answered out of turn");
        if (auto decoded = Wire::runProgressOf(*report, operations)) progress(*decoded);
    }
}

}  // namespace Helper
