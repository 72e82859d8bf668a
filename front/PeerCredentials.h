// Reading a connection's socket together with the kernel's account of who sent each chunk.
#pragma once

#include <cstddef>
#include <memory>

#include "front/Sender.h"

namespace Transport::detail {

struct Received {
    enum class Status { Data, Closed, Fatal };
    Status status = Status::Closed;
    std::size_t bytes = 0;
    // nullopt when the kernel named no sender; such bytes are never delivered.
    std::shared_ptr<const Sender> sender;
};

// One recvmsg of at most `capacity` bytes; all bytes come from one sender. Descriptors
// the peer passes are closed at once; a truncated control message is Fatal.
Received receiveChunk(int fd, char* buffer, std::size_t capacity);

}  // namespace Transport::detail
