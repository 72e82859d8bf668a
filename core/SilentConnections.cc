// The connections that have sent nothing yet (see SilentConnections.h).
#include "core/SilentConnections.h"

#include <algorithm>
#include <utility>

namespace Transport::detail {

bool SilentConnections::roomFor(uid_t uid) const {
    const auto mine = held_.find(uid);
    const std::size_t count = mine == held_.end() ? 0 : mine->second;
    if (count >= perUser_) return false;
    if (waiting_.size() < total_) return true;
    const auto most = std::max_element(held_.begin(), held_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return most != held_.end() && most->second > count;
}

void SilentConnections::add(Waiting waiting) {
    if (waiting_.size() >= total_) {
        std::size_t most = 0;
        for (const auto& [uid, count] : held_) most = std::max(most, count);
        const auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                         [&](const Waiting& w) { return held_[w.uid] == most; });
        if (oldest != waiting_.end()) erase(oldest);
    }
    const int socket = waiting.socket.get();
    ++held_[waiting.uid];
    waiting_.push_back(std::move(waiting));
    bySocket_[socket] = std::prev(waiting_.end());
}

std::optional<SilentConnections::Waiting> SilentConnections::take(int socket) {
    const auto found = bySocket_.find(socket);
    if (found == bySocket_.end()) return std::nullopt;
    const List::iterator it = found->second;
    bySocket_.erase(found);
    if (--held_[it->uid] == 0) held_.erase(it->uid);
    Waiting waiting = std::move(*it);
    waiting_.erase(it);
    return waiting;
}

std::optional<SilentConnections::Clock::time_point> SilentConnections::expire(Clock::time_point now) {
    while (!waiting_.empty() && waiting_.front().deadline <= now) erase(waiting_.begin());
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().deadline;
}

void SilentConnections::erase(List::iterator it) {
    bySocket_.erase(it->socket.get());
    if (--held_[it->uid] == 0) held_.erase(it->uid);
    waiting_.erase(it);  // closes the socket, if it is still held here
}

}  // namespace Transport::detail
