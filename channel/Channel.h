// One end of a connection's channel between the core and a front: a SOCK_SEQPACKET socket on
// which each datagram is one record of CoreProtocol.h, with at most kMaxDescriptors
// descriptors. Both ends send and receive through it, by one set of rules: each call retried
// on EINTR, never SIGPIPE; a record too long for one datagram travels in a sealed memfd
// (LongRecord.h); a record is received whole or not at all (its size peeked first), and one that
// is cut off, over CoreProtocol::kMaxRecordBytes, carries more descriptors than asked for or
// any credentials is malformed.
//
// Errors: on the channel a failure is a value (false, nullopt), for the end that reads it to
// decide: the core ends the front that sent anything malformed, the front ends the client's
// connection whose channel failed. The records' decoders (CoreProtocol.h) answer nullopt for
// anything that is not exactly one well-formed record.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Fd.h"

namespace Helper {

class Channel {
public:
    // The most descriptors one record carries (an executable and its witness).
    static constexpr std::size_t kMaxDescriptors = 2;

    // `fd`: the socket, which stays owned by the caller and open while this is used.
    explicit Channel(int fd) : fd_(fd) {}

    // Sends one record with `descriptors` (at most kMaxDescriptors); one without descriptors
    // that is too long for a datagram goes in a memfd. False when the channel failed.
    bool send(std::string_view record, std::span<const int> descriptors = {}) const;
    // Sends one record if the channel takes it at once (false otherwise): for reports that the
    // sender never waits for.
    bool sendIfRoom(std::string_view record) const;

    struct Received {
        std::string record;
        std::vector<Platform::Fd> descriptors;
    };
    struct Failure {
        bool closed = false;  // the other end closed the channel (else: failed, or malformed)
    };
    // The next record, with at most `maxDescriptors` descriptors (a long record read from its
    // memfd); waits for one.
    std::optional<Received> receive(std::size_t maxDescriptors, Failure* failure = nullptr) const;

    int fd() const { return fd_; }

private:
    const int fd_;
};

// A new connection's channel: a SOCK_SEQPACKET pair whose send buffers hold the longest
// record (CoreProtocol::kMaxRecordBytes) where the system lets them. Throws std::system_error.
struct ChannelPair {
    Platform::Fd front;
    Platform::Fd core;
};
ChannelPair channelPair();

}  // namespace Helper
