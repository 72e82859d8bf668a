// The one line kolvanectl keeps updated on a terminal while the helper works on a batch: the
// operation, the phase it names, a bar, the percentage, the amount done, the rate and the time
// left. Every field has a fixed width for the operation, so nothing moves while it runs; a
// narrow terminal drops whole fields (the rate first, then the amounts, the bar, the time
// left) instead of cutting them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KolvaneClient/Client.h"

namespace Kolvanectl {

// The kernel's figures of data written to disks, machine-wide: what waits to be written
// (dirty or under writeback) and how much has been written since boot, in bytes.
struct Writeback {
    std::uint64_t waiting = 0;
    std::uint64_t written = 0;
};

// From /proc/vmstat (readable by everyone); nullopt when it cannot be read.
inline std::optional<Writeback> readWriteback() {
    std::ifstream in("/proc/vmstat");
    if (!in) return std::nullopt;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    Writeback figures;
    int seen = 0;
    std::string key;
    std::uint64_t pages = 0;
    while (in >> key >> pages) {
        if (key == "nr_dirty" || key == "nr_writeback") {
            figures.waiting += pages * page;
            ++seen;
        } else if (key == "nr_written") {
            figures.written = pages * page;
            ++seen;
        }
    }
    if (seen != 3) return std::nullopt;
    return figures;
}

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    using Progress = KolvaneClient::Client::Progress;
    using Batch = HelperShared::KolvaneHelperProtocol::Batch;

    // What the bar shows beside the helper's counts, worked out from their course.
    struct Figures {
        std::optional<double> rate;         // per second, of the counted unit
        std::optional<double> secondsLeft;  // the copy and the writing to disk
        std::uint64_t entriesTotal = 0;     // when the helper knows none and the batch tells
    };

    // Draws on `out` (a terminal) in lines of at most `width` - 1 columns, for `batch`.
    // `writeback` reads the kernel's write-out figures (tests pass their own).
    ProgressBar(std::FILE* out, Batch batch, int width,
                std::function<std::optional<Writeback>()> writeback = readWriteback)
        : out_(out),
          batch_(std::move(batch)),
          width_(width),
          writeback_(std::move(writeback)),
          dumb_(std::getenv("TERM") != nullptr && std::strcmp(std::getenv("TERM"), "dumb") == 0) {}
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // The terminal's width now; the next line is drawn for it.
    void resize(int width) { width_ = width; }

    void update(const Progress& progress, Clock::time_point now = Clock::now()) {
        draw(line(progress, batch_.size(), figures(progress, now), width_));
    }

    // Erases the line, so that what follows starts on a clean one.
    void clear() {
        if (drawn_ == 0) return;
        if (!dumb_)
            std::fprintf(out_, "\r\033[K");
        else
            std::fprintf(out_, "\r%*s\r",
                         static_cast<int>(std::min<std::size_t>(drawn_, std::max(width_ - 1, 0))), "");
        std::fflush(out_);
        drawn_ = 0;
    }

    // Columns of the line on the terminal now.
    std::size_t columns() const { return drawn_; }

    // The text of the line (no control characters), at most `width` - 1 columns.
    static std::string line(const Progress& p, std::size_t operations, const Figures& f, int width) {
        const bool bytes = p.bytesDone != 0 || p.bytesTotal != 0;
        const std::uint64_t done = bytes ? p.bytesDone : p.entriesDone;
        const std::uint64_t total = bytes ? p.bytesTotal : std::max(p.entriesTotal, f.entriesTotal);
        const bool counted = done != 0 || total != 0;
        const double fraction =
            total == 0 ? 0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));

        // The fields in the order shown; `drop` ranks them for leaving out (highest first).
        struct Field {
            std::string text;
            int drop;
        };
        std::vector<Field> fields;
        fields.push_back({p.kind + " " + std::to_string(p.index + 1) + "/" + std::to_string(operations), 0});
        if (const char* phase = phaseLabel(p.phase)) fields.push_back({padded(phase, kPhaseWidth), 1});
        std::size_t barAt = fields.size();
        if (total != 0) {
            fields.push_back({"", 4});  // the bar, drawn once its room is known
            char percent[8];
            std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
            fields.push_back({percent, 2});
        }
        if (counted) {
            fields.push_back(
                {total != 0 ? amount(done, bytes, total) + " of " + amount(total, bytes, total) + unit(bytes)
                            : amount(done, bytes, 0) + unit(bytes),
                 5});
            // Only while counting: after the copy the average would only fall.
            const bool counting = p.phase.empty() || p.phase == "copy";
            std::string rate =
                f.rate && counting ? amount(static_cast<std::uint64_t>(*f.rate), bytes, 0) : "";
            rate.erase(rate.find_last_not_of(' ') + 1);
            if (!rate.empty()) rate += unit(bytes) + "/s";
            fields.push_back(
                {padded(rate, (bytes ? kAmountWidth : kCountWidth) + unit(bytes).size() + 2, true), 6});
        }
        if (total != 0)
            fields.push_back({padded(f.secondsLeft ? duration(*f.secondsLeft) + " left" : "", 12, true), 3});

        const int room = width - 1;
        bool bar = total != 0;
        const auto used = [&fields, &barAt, &bar]() {
            int sum = 0;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const bool isBar = bar && i == barAt;
                sum += (i == 0 ? 0 : 2) + (isBar ? kBarMinimum + 2 : static_cast<int>(fields[i].text.size()));
            }
            return sum;
        };
        while (fields.size() > 1 && used() > room) {
            std::size_t worst = 1;
            for (std::size_t i = 1; i < fields.size(); ++i)
                if (fields[i].drop > fields[worst].drop) worst = i;
            if (bar && worst == barAt)
                bar = false;
            else if (bar && worst < barAt)
                --barAt;
            fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(worst));
        }
        if (bar) {
            const int cells = std::min(kBarMaximum, kBarMinimum + room - used());
            const int filled = static_cast<int>(fraction * cells);
            fields[barAt].text = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                                 std::string(static_cast<std::size_t>(cells - filled), '-') + "]";
        }
        std::string text;
        for (std::size_t i = 0; i < fields.size(); ++i) text += (i == 0 ? "" : "  ") + fields[i].text;
        text.erase(text.find_last_not_of(' ') + 1);
        // Only the first field can be too wide alone; one line that never wraps, or it could
        // not be redrawn in place.
        if (width > 1 && text.size() >= static_cast<std::size_t>(width))
            text.resize(static_cast<std::size_t>(width - 1));
        return text;
    }

private:
    static constexpr int kBarMinimum = 10;
    static constexpr int kBarMaximum = 40;
    static constexpr std::size_t kPhaseWidth = 19;  // "removing the source"
    static constexpr std::size_t kAmountWidth = 9;  // "999.9 MiB"
    static constexpr std::size_t kCountWidth = 7;

    struct Start {
        std::size_t index;
        bool bytes;
        std::uint64_t done;
        Clock::time_point time;
        std::optional<Writeback> writeback;
    };

    static const char* phaseLabel(const std::string& phase) {
        if (phase == "copy") return "copying";
        if (phase == "sync") return "writing to disk";
        if (phase == "remove-source") return "removing the source";
        return nullptr;
    }

    static std::string padded(std::string text, std::size_t width, bool right = false) {
        if (text.size() >= width) return text;
        const std::string fill(width - text.size(), ' ');
        return right ? fill + text : text + fill;
    }

    static std::string unit(bool bytes) { return bytes ? "" : " entries"; }

    // Bytes as "450.0 MiB" in kAmountWidth columns; entries right-aligned in the columns of
    // `total` (or kCountWidth).
    static std::string amount(std::uint64_t n, bool bytes, std::uint64_t total) {
        char text[64];
        if (!bytes) {
            const std::size_t digits =
                std::max<std::size_t>(total != 0 ? std::to_string(total).size() : kCountWidth, 1);
            std::snprintf(text, sizeof text, "%*llu", static_cast<int>(digits),
                          static_cast<unsigned long long>(n));
            return text;
        }
        const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        double value = static_cast<double>(n);
        std::size_t u = 0;
        // 999.95 and more would print as 1000.0: a column wider than the others.
        while (value >= 999.95 && u + 1 < std::size(units)) {
            value /= 1024;
            ++u;
        }
        if (u == 0)
            std::snprintf(text, sizeof text, "%5llu %-3s", static_cast<unsigned long long>(n), units[0]);
        else
            std::snprintf(text, sizeof text, "%5.1f %-3s", value, units[u]);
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

    // The rate of this operation since its first report (the helper's reports are evenly
    // spaced, so this is the average a user expects), and the time left: the rest of the copy,
    // or the writing to disk of what waits for it, whichever takes longer.
    Figures figures(const Progress& p, Clock::time_point now) {
        const bool bytes = p.bytesDone != 0 || p.bytesTotal != 0;
        const std::uint64_t done = bytes ? p.bytesDone : p.entriesDone;
        if (!since_ || since_->index != p.index || since_->bytes != bytes)
            since_ = Start{p.index, bytes, done, now, writeback_ ? writeback_() : std::nullopt};
        Figures f;
        f.entriesTotal = knownEntries(p);
        const double seconds = std::chrono::duration<double>(now - since_->time).count();
        if (seconds < 0.5) return f;
        if (done >= since_->done) f.rate = static_cast<double>(done - since_->done) / seconds;
        const std::uint64_t total = bytes ? p.bytesTotal : std::max(p.entriesTotal, f.entriesTotal);
        if (total == 0) return f;
        std::optional<double> copying;
        if (p.phase.empty() || p.phase == "copy") {
            if (done >= total)
                copying = 0;
            else if (f.rate && *f.rate > 0)
                copying = static_cast<double>(total - done) / *f.rate;
        }
        if (bytes && since_->writeback && p.phase != "remove-source") {
            const std::optional<Writeback> nowFigures = writeback_();
            if (nowFigures && nowFigures->written > since_->writeback->written) {
                const double writeRate =
                    static_cast<double>(nowFigures->written - since_->writeback->written) / seconds;
                const std::uint64_t toCopy = copying ? total - std::min(done, total) : 0;
                const double writing = static_cast<double>(nowFigures->waiting + toCopy) / writeRate;
                f.secondsLeft = std::max(copying.value_or(0), writing);
                return f;
            }
        }
        // Without write-out figures the time left is the copy's; once it is done, unknown.
        if (copying && *copying > 0) f.secondsLeft = copying;
        return f;
    }

    // A chown of the bundle an earlier move of the batch brought there: the move's count of
    // entries is the chown's total. 0 when not known.
    std::uint64_t knownEntries(const Progress& p) {
        if (p.index >= batch_.size()) return 0;
        const std::vector<std::string>& op = batch_[p.index];
        if (p.kind == "move" && op.size() == 3 && p.entriesTotal != 0) entries_[op[2]] = p.entriesTotal;
        if (p.kind == "chown" && op.size() == 2 && p.entriesTotal == 0) {
            const auto it = entries_.find(op[1]);
            if (it != entries_.end()) return it->second;
        }
        return 0;
    }

    void draw(const std::string& text) {
        if (!dumb_) {
            // Erase to the end of the line: never more than the line's own columns written,
            // so a narrowed terminal gets no wrapped padding.
            std::fprintf(out_, "\r%s\033[K", text.c_str());
        } else {
            // Spaces over what is left of a longer line, within the terminal's width now.
            const std::size_t limit = width_ > 1 ? static_cast<std::size_t>(width_ - 1) : 0;
            const std::size_t old = std::min(drawn_, limit);
            const std::size_t pad = old > text.size() ? old - text.size() : 0;
            std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
            if (pad != 0) std::fprintf(out_, "\r%s", text.c_str());
        }
        std::fflush(out_);
        drawn_ = text.size();
    }

    std::FILE* const out_;
    const Batch batch_;
    int width_;
    const std::function<std::optional<Writeback>()> writeback_;
    const bool dumb_;
    std::optional<Start> since_;
    std::map<std::string, std::uint64_t> entries_;  // by bundle path, from the batch's moves
    std::size_t drawn_ = 0;                         // columns of the line on the terminal
};

}  // namespace Kolvanectl
