// One end of a connection's channel (see Channel.h).
#include "channel/Channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "channel/CoreProtocol.h"
#include "channel/LongRecord.h"
#include "channel/SocketMessage.h"

namespace Helper {

bool Channel::send(std::string_view record, std::span<const int> descriptors) const {
    if (descriptors.size() > kMaxDescriptors) return false;
    if (Transport::sendMessageWithDescriptors(fd_, record.data(), record.size(), descriptors)) return true;
    if (errno != EMSGSIZE || !descriptors.empty()) return false;
    const Platform::Fd spilled = LongRecord::spill(record);
    const int spilledFd = spilled.get();
    return spilled &&
           Transport::sendMessageWithDescriptors(fd_, LongRecord::kMarker.data(), LongRecord::kMarker.size(),
                                                 std::span<const int>(&spilledFd, 1));
}

bool Channel::sendIfRoom(std::string_view record) const {
    return Transport::sendMessageWithDescriptors(fd_, record.data(), record.size(), {}, MSG_DONTWAIT);
}

std::optional<Channel::Received> Channel::receive(std::size_t maxDescriptors, Failure* failure) const {
    if (failure) *failure = {};
    ssize_t size;
    do {
        size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size <= 0) {
        // A record of no bytes reads like the end of the channel; only the end sets RDHUP.
        pollfd end{fd_, POLLRDHUP, 0};
        if (failure)
            failure->closed =
                size == 0 && ::poll(&end, 1, 0) == 1 && (end.revents & (POLLRDHUP | POLLHUP)) != 0;
        return std::nullopt;
    }
    if (static_cast<std::size_t>(size) > CoreProtocol::kMaxRecordBytes) return std::nullopt;
    Received received;
    received.record.assign(static_cast<std::size_t>(size), '\0');
    // Room for the descriptors asked for: one more cuts the control data off, which is malformed.
    Transport::SocketMessage message = Transport::receiveMessage(
        fd_, received.record.data(), received.record.size(), std::min(maxDescriptors, kMaxDescriptors));
    if (message.bytes != size || message.truncated || message.controlTruncated || message.unexpectedControl ||
        message.credentials || message.pidfdValue || message.descriptors.size() > maxDescriptors)
        return std::nullopt;
    received.descriptors = std::move(message.descriptors);
    if (received.record == LongRecord::kMarker) {
        if (received.descriptors.size() != 1) return std::nullopt;
        std::optional<std::string> spilled = LongRecord::unspill(received.descriptors.front().get());
        if (!spilled) return std::nullopt;
        received.record = std::move(*spilled);
        received.descriptors.clear();
    }
    return received;
}

ChannelPair channelPair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    ChannelPair channel{Platform::Fd(pair[0]), Platform::Fd(pair[1])};
    // Beyond the system's limit for ordinary sockets where the core may (CAP_NET_ADMIN), else
    // up to that limit (net.core.wmem_max): a longer record then travels in a memfd
    // (LongRecord.h).
    const int bytes = static_cast<int>(CoreProtocol::kMaxRecordBytes) + 4096;
    for (const int fd : pair) {
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
            throw std::system_error(errno, std::generic_category(), "setsockopt(SO_SNDBUF)");
    }
    return channel;
}

}  // namespace Helper
