// The one line kolvanectl keeps updated on a terminal while the helper works on a batch:
// the operation, a bar and percentage when the total is known, the bytes or entries done,
// the rate and the time left.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

#include "KolvaneClient/Client.h"

namespace Kolvanectl {

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    using Progress = KolvaneClient::Client::Progress;

    // Draws on `out` (a terminal) in lines of at most `width` columns, for a batch of
    // `operations` operations.
    ProgressBar(std::FILE* out, std::size_t operations, int width)
        : out_(out), operations_(operations), width_(width) {}
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(const Progress& progress, Clock::time_point now = Clock::now()) {
        const bool bytes = progress.bytesDone != 0 || progress.bytesTotal != 0;
        const std::uint64_t done = bytes ? progress.bytesDone : progress.entriesDone;
        // The rate of this operation since its first report: the helper's own reports are
        // evenly spaced, so this is the average that a user expects.
        if (!since_ || since_->index != progress.index || since_->bytes != bytes) {
            since_ = Start{progress.index, bytes, done, now};
        }
        const double seconds = std::chrono::duration<double>(now - since_->time).count();
        std::optional<double> rate;
        if (seconds >= 0.5 && done >= since_->done) rate = static_cast<double>(done - since_->done) / seconds;
        draw(line(progress, operations_, rate, width_));
    }

    // Erases the line, so that what follows starts on a clean one.
    void clear() {
        if (drawn_ == 0) return;
        std::fprintf(out_, "\r%*s\r", static_cast<int>(drawn_), "");
        std::fflush(out_);
        drawn_ = 0;
    }

    // The text of the line (no control characters), at most `width` columns.
    static std::string line(const Progress& p, std::size_t operations, std::optional<double> rate,
                            int width) {
        const bool bytes = p.bytesDone != 0 || p.bytesTotal != 0;
        const std::uint64_t done = bytes ? p.bytesDone : p.entriesDone;
        const std::uint64_t total = bytes ? p.bytesTotal : p.entriesTotal;
        std::string head = p.kind + " " + std::to_string(p.index + 1) + "/" + std::to_string(operations);
        std::string tail;
        if (total != 0) {
            const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
            tail += "  " + std::to_string(static_cast<int>(fraction * 100)) + "%  ";
            tail += amount(done, bytes, false) + " of " + amount(total, bytes, true);
        } else if (done != 0 || p.entriesTotal != 0) {
            tail += "  " + amount(done, bytes, true);
        }
        if (rate && (done != 0 || total != 0)) {
            tail += "  " + amount(static_cast<std::uint64_t>(*rate), bytes, true) + "/s";
            if (total > done && *rate > 0)
                tail += "  " + duration(static_cast<double>(total - done) / *rate) + " left";
        }
        std::string text = head;
        if (total != 0) {
            // The bar takes what the terminal leaves, within reason.
            // "  [" and "]" around it, and the last column left free.
            const int room = width - 1 - static_cast<int>(head.size() + tail.size()) - 4;
            const int bar = std::min(40, room);
            if (bar >= 10) {
                const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
                const int filled = static_cast<int>(fraction * bar);
                text += "  [" + std::string(static_cast<std::size_t>(filled), '#') +
                        std::string(static_cast<std::size_t>(bar - filled), '-') + "]";
            }
        }
        text += tail;
        // One line that never wraps, or it could not be redrawn in place.
        if (width > 1 && text.size() >= static_cast<std::size_t>(width))
            text.resize(static_cast<std::size_t>(width - 1));
        return text;
    }

private:
    struct Start {
        std::size_t index;
        bool bytes;
        std::uint64_t done;
        Clock::time_point time;
    };

    // "450.0 MiB", "12,345 entries"; `unit` false leaves the unit to what follows.
    static std::string amount(std::uint64_t n, bool bytes, bool unit) {
        char text[64];
        if (!bytes) {
            std::snprintf(text, sizeof text, "%llu%s", static_cast<unsigned long long>(n),
                          unit ? " entries" : "");
            return text;
        }
        const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        double value = static_cast<double>(n);
        std::size_t u = 0;
        while (value >= 1024 && u + 1 < std::size(units)) {
            value /= 1024;
            ++u;
        }
        if (u == 0)
            std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(n), units[0]);
        else
            std::snprintf(text, sizeof text, "%.1f %s", value, units[u]);
        return text;
    }

    // "0:07", "12:34", "2:03:04"
    static std::string duration(double seconds) {
        const auto s = static_cast<unsigned long long>(std::min(seconds, 359999.0) + 0.5);
        char text[32];
        if (s >= 3600)
            std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
        else
            std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
        return text;
    }

    void draw(const std::string& text) {
        // Spaces over what is left of a longer line: works on any terminal, "dumb" included.
        const std::size_t pad = drawn_ > text.size() ? drawn_ - text.size() : 0;
        std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
        if (pad != 0) std::fprintf(out_, "\r%s", text.c_str());
        std::fflush(out_);
        drawn_ = text.size();
    }

    std::FILE* const out_;
    const std::size_t operations_;
    const int width_;
    std::optional<Start> since_;
    std::size_t drawn_ = 0;  // columns of the line on the terminal
};

}  // namespace Kolvanectl
