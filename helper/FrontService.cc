#include "helper/FrontService.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <variant>

#include "HelperShared/HelperIDs.h"
#include "helper/CoreProtocol.h"

namespace Helper {

namespace {

namespace Wire = CoreProtocol;

void sendRecord(int channel, const std::string& record) {
    ssize_t n;
    do {
        n = ::send(channel, record.data(), record.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(record.size())) throw std::runtime_error("the core's channel failed");
}

Wire::Event receiveEvent(int channel) {
    ssize_t size;
    do {
        size = ::recv(channel, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size <= 0 || static_cast<std::size_t>(size) > Wire::kMaxRecordBytes)
        throw std::runtime_error("the core's channel ended");
    std::string record(static_cast<std::size_t>(size), '\0');
    ssize_t n;
    do {
        n = ::recv(channel, record.data(), record.size(), 0);
    } while (n < 0 && errno == EINTR);
    std::optional<Wire::Event> event = n == size ? Wire::decodeEvent(record) : std::nullopt;
    if (!event) throw std::runtime_error("the core sent a malformed record");
    return std::move(*event);
}

}  // namespace

void FrontService::version(VersionReply reply) { reply(std::string(HelperShared::HelperIDs::version)); }

void FrontService::run(Batch batch, RunReply reply) {
    runWithProgress(std::move(batch), std::move(reply), nullptr);
}

void FrontService::runWithProgress(Batch batch, RunReply reply, RunProgressReply progress) {
    sendRecord(channel_, Wire::encode(Wire::Request{Wire::runOf(batch, progress != nullptr)}));
    for (;;) {
        Wire::Event event = receiveEvent(channel_);
        if (auto* outcome = std::get_if<Wire::Outcome>(&event)) {
            reply(outcome->success, std::move(outcome->message));
            return;
        }
        const auto* report = std::get_if<Wire::Progress>(&event);
        // Progress was requested only if a callback exists, so a report without one is as
        // unexpected as an unrelated event.
        if (report == nullptr || !progress) throw std::runtime_error("the core answered out of turn");
        // A report that does not decode is skipped and the wait goes on: only an outcome ends the
        // loop normally.
        if (auto decoded = Wire::runProgressOf(*report)) progress(*decoded);
    }
}

}  // namespace Helper
