#include "Varlink/FrameReader.h"

#include <cstring>

namespace Varlink {

bool FrameReader::append(std::string_view bytes) {
    if (overflowed_) return false;
    std::size_t pos = buffer_.size();
    buffer_.append(bytes);
    for (;;) {
        const void* nul = std::memchr(buffer_.data() + pos, '\0', buffer_.size() - pos);
        const std::size_t end =
            nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer_.data()) : buffer_.size();
        if (end - partial_ > kMaxMessageBytes) {
            overflowed_ = true;
            return false;
        }
        if (!nul) return true;
        ends_.push_back(end);
        partial_ = end + 1;
        pos = end + 1;
    }
}

std::optional<std::string> FrameReader::next() {
    if (overflowed_ || ends_.empty()) return std::nullopt;
    const std::size_t end = ends_.front();
    ends_.pop_front();
    std::string message = buffer_.substr(start_, end - start_);
    start_ = end + 1;
    if (ends_.empty()) {
        // Only the incomplete tail is kept; each byte is moved at most once this way.
        buffer_.erase(0, start_);
        partial_ -= start_;
        start_ = 0;
    }
    return message;
}

std::size_t FrameReader::pending() const { return buffer_.size() - partial_; }

}  // namespace Varlink
