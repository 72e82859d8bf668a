// Kernel-attested senders of the bytes on a Unix stream socket.
#include "front/PeerCredentials.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "Platform/Process.h"
#include "channel/SocketMessage.h"

namespace Transport::detail {

Received receiveChunk(int fd, char* buffer, std::size_t capacity) {
    // Descriptors the peer passes are received only to be closed: a client has no reason to
    // pass any.
    SocketMessage message = receiveMessage(fd, buffer, capacity, kMaxReceivedDescriptors);
    message.descriptors.clear();

    Received result;
    if (message.bytes < 0) {
        result.status = (message.error == ECONNRESET) ? Received::Status::Closed : Received::Status::Fatal;
        return result;
    }
    // Credentials or descriptors were cut off: we cannot know who sent these bytes.
    if (message.controlTruncated) {
        result.status = Received::Status::Fatal;
        return result;
    }
    if (message.bytes == 0) {
        result.status = Received::Status::Closed;
        return result;
    }
    result.status = Received::Status::Data;
    result.bytes = static_cast<std::size_t>(message.bytes);

    auto sender = std::make_shared<Sender>();
    if (message.pidfdValue) {
        // The kernel stores a negative errno here when the sender has already gone, or
        // (since Linux 6.16) a pidfd of the gone process, which is readable at once.
        // Either way nothing is left to verify: the process that now has the pid, if
        // any, is another one.
        if (message.pidfd) {
            sender->pidfd = std::move(message.pidfd);
            struct stat st;
            if (::fstat(sender->pidfd.get(), &st) == 0) sender->pidfdInode = st.st_ino;
            if (Platform::Process::ended(sender->pidfd.get())) sender->pidfd.reset();
        }
        sender->exited = !sender->pidfd;
    }
    // A pid of 0 means the sender lives in a pid namespace we cannot see.
    if (message.credentials && message.credentials->pid > 0) {
        sender->pid = message.credentials->pid;
        sender->uid = message.credentials->uid;
        result.sender = std::move(sender);
    }
    return result;
}

}  // namespace Transport::detail
