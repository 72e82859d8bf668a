// The replies to one delivered call: progress replies that never make the caller wait, and
// the one last reply, which is always written in full.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace Transport::detail {

// Writes one message and its terminating NUL, waiting as long as the socket's send timeout
// allows (SO_SNDTIMEO bounds how long a peer that does not read can hold the thread).
bool sendMessage(int fd, std::string_view json);

// Used from the connection's thread (the last reply) and from one thread of the exported
// object (progress) at the same time. Holds at most one progress reply, so a peer that does
// not read costs no memory beyond it.
class ReplyStream {
public:
    // `fd` stays owned by the caller and open while the stream is used. A oneway call sends
    // nothing at all.
    ReplyStream(int fd, bool oneway) : fd_(fd), oneway_(oneway) {}

    // Sends a progress reply if the socket takes it now. When it does not (the peer is not
    // reading), or a reply is being sent, this one is dropped: the next one carries a later
    // state. A reply that went out in part is completed before anything else is sent.
    void progress(std::string json);
    // The last reply; only the first call counts, and none once the stream is closed.
    void finish(std::string_view json);
    // No reply is sent from now on. True when the last reply was sent in full.
    bool close();

private:
    // Writes what is left of a partly sent progress reply without waiting; true when nothing
    // is left.
    bool flushWithoutWaiting();

    enum class State { Open, Answered, Closed };
    const int fd_;
    const bool oneway_;
    std::mutex mutex_;
    State state_ = State::Open;
    bool failed_ = false;
    std::string unsent_;  // the rest of the progress reply on the wire, with its NUL
};

}  // namespace Transport::detail
