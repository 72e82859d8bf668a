// The one line kolvanectl keeps updated on a terminal while the helper works on a batch: the
// operation, the step it names, a bar, the percentage, the amount done, the rate and the time
// left. Every field has a fixed width for the operation's step, whether its total is known
// yet or not, so nothing moves while it runs; a narrow terminal drops whole fields (the rate
// first, then the amounts, the bar, the time left) instead of cutting them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KolvaneClient/Client.h"
#include "Rate.h"
#include "Writeback.h"

namespace Kolvanectl {

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    using Progress = KolvaneClient::Client::Progress;
    using Batch = HelperShared::KolvaneHelperProtocol::Batch;
    using WritebackSource = std::function<std::optional<Writeback>(const std::string& folder)>;

    // What the bar shows beside the helper's counts, worked out from their course.
    struct Figures {
        std::optional<double> rate;         // per second, of the counted unit
        std::optional<double> secondsLeft;  // nullopt: not known
        std::uint64_t entriesTotal = 0;     // when the helper knows none and the batch tells
        // While writing to disk: the bytes written of the copy (the helper counts none).
        std::optional<std::uint64_t> bytesWritten = std::nullopt;
    };

    // Draws on `out` (a terminal) in lines of at most `width` - 1 columns, for `batch`.
    // `writeback` reads the kernel's write-out figures for a folder (tests pass their own).
    ProgressBar(std::FILE* out, Batch batch, int width, WritebackSource writeback = readWriteback)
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
        last_ = figures(progress, now);
        draw(line(progress, batch_.size(), last_, width_));
    }

    // The time left the line shows now, in seconds; nullopt while it is not known.
    std::optional<double> secondsLeft() const { return last_.secondsLeft; }

    // Erases the line, so that what follows starts on a clean one.
    void clear() {
        if (drawn_ == 0) return;
        if (!dumb_)
            std::fprintf(out_, "\r\033[J");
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
        const bool bytes = countsBytes(p);
        const bool writing = p.phase == "sync";
        const std::uint64_t done = writing ? f.bytesWritten.value_or(p.bytesDone)
                                   : bytes ? p.bytesDone
                                           : p.entriesDone;
        const std::uint64_t total = bytes ? p.bytesTotal : std::max(p.entriesTotal, f.entriesTotal);
        const bool known = total != 0;
        const double fraction =
            known ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0;

        // The fields in the order shown; `drop` ranks them for leaving out (highest first).
        struct Field {
            std::string text;
            int drop;
        };
        std::vector<Field> fields;
        fields.push_back({p.kind + " " + std::to_string(p.index + 1) + "/" + std::to_string(operations), 0});
        if (const char* phase = phaseLabel(p.phase)) fields.push_back({padded(phase, kPhaseWidth), 1});
        // A move's total arrives while it runs: its columns are kept from the start. A chown
        // knows its total from the start (from the batch's move) or never.
        const bool counting = p.kind != "touch";
        const bool totalled = known || p.kind == "move";
        std::size_t barAt = fields.size();
        bool bar = counting && totalled;
        if (counting) {
            const std::size_t digits = countWidth(total);
            if (totalled) {
                fields.push_back({"", 4});  // the bar, drawn once its room is known
                char percent[8];
                std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
                fields.push_back({known ? percent : "    ", 3});
                fields.push_back({amount(done, bytes, digits) + " of " +
                                      (known ? amount(total, bytes, digits)
                                             : padded("?", bytes ? kAmountWidth : digits, true)) +
                                      unit(bytes),
                                  5});
            } else {
                fields.push_back({amount(done, bytes, digits) + unit(bytes), 5});
            }
            std::string rate = f.rate ? amount(static_cast<std::uint64_t>(*f.rate), bytes, 0) : "";
            rate.erase(0, rate.find_first_not_of(' '));
            rate.erase(rate.find_last_not_of(' ') + 1);
            if (!rate.empty()) rate += unit(bytes) + "/s";
            fields.push_back(
                {padded(rate, (bytes ? kAmountWidth : kCountWidth) + unit(bytes).size() + 2, true), 6});
            if (totalled)
                fields.push_back(
                    {padded(f.secondsLeft ? duration(*f.secondsLeft) : "--:--", kTimeWidth - 5, true) +
                         " left",
                     2});
        }

        const int room = width - 1;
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
                                 std::string(static_cast<std::size_t>(cells - filled), known ? '-' : ' ') +
                                 "]";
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
    static constexpr int kBarMinimum = 8;
    static constexpr int kBarMaximum = 40;
    static constexpr std::size_t kPhaseWidth = 19;  // "removing the source"
    static constexpr std::size_t kAmountWidth = 9;  // "999.9 MiB"
    static constexpr std::size_t kCountWidth = 7;
    static constexpr std::size_t kTimeWidth = 13;  // "99:59:59 left"

    // What a report counts: the bytes of a move's copy and of their writing to disk; the
    // entries of a chown, and of the removal of a move's source.
    static bool countsBytes(const Progress& p) { return p.kind == "move" && p.phase != "remove-source"; }

    static const char* phaseLabel(const std::string& phase) {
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

    // Columns of a count of entries: kCountWidth, or those of a larger total.
    static std::size_t countWidth(std::uint64_t total) {
        return std::max(kCountWidth, std::to_string(total).size());
    }

    // Bytes as "450.0 MiB" in kAmountWidth columns; entries right-aligned in `digits`.
    static std::string amount(std::uint64_t n, bool bytes, std::size_t digits) {
        char text[64];
        if (!bytes) {
            std::snprintf(text, sizeof text, "%*llu", static_cast<int>(std::max<std::size_t>(digits, 1)),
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

    // "0:07", "12:34", "2:03:04", at most "99:59:59"
    static std::string duration(double seconds) {
        const auto s = static_cast<unsigned long long>(std::min(seconds, 359999.0) + 0.5);
        char text[32];
        if (s >= 3600)
            std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
        else
            std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
        return text;
    }

    // The course of one operation's counts: the copy and its writing to disk, then (anew) the
    // removal of the source.
    struct Course {
        std::size_t index = 0;
        bool removal = false;
        Rate counted;  // of the count the line shows
        Rate disk;     // of the bytes the destination's disk writes
        std::optional<Writeback> first;
    };

    // The destination's folder of the batch's move `index`, or empty.
    std::string destinationFolder(std::size_t index) const {
        if (index >= batch_.size() || batch_[index].size() != 3) return {};
        const std::string& destination = batch_[index][2];
        const std::size_t slash = destination.rfind('/');
        return slash == 0 || slash == std::string::npos ? std::string("/") : destination.substr(0, slash);
    }

    // The rate the line shows and the time left from it. A move's copy is done when both the
    // rest of it is copied and what waits for its disk is written: the longer of the two, the
    // writing at the rate the disk has been taking data since the move began. Of what waits
    // machine-wide, only what this move copied and its disk has not written since can be its
    // own. Unknown (`--:--`) while any of it is. A copy that has counted nothing since the
    // step's first report (the kernel holds its writes back while the disk catches up with
    // what came before) has a rate of nought and no time of its own: the writing is the time.
    Figures figures(const Progress& p, Clock::time_point now) {
        const bool removal = p.phase == "remove-source";
        if (!course_ || course_->index != p.index || course_->removal != removal) {
            course_ = Course{p.index, removal, {}, {}, std::nullopt};
            if (countsBytes(p) && writeback_) {
                folder_ = destinationFolder(p.index);
                course_->first = writeback_(folder_);
            }
        }
        Course& c = *course_;
        Figures f;
        f.entriesTotal = knownEntries(p);
        const bool bytes = countsBytes(p);
        const std::uint64_t done = bytes ? p.bytesDone : p.entriesDone;
        const std::uint64_t total = bytes ? p.bytesTotal : std::max(p.entriesTotal, f.entriesTotal);
        c.counted.add(done, now);

        const bool writing = p.phase == "sync";
        std::optional<double> copyLeft;
        if (total != 0 && !writing)
            copyLeft = c.counted.secondsFor(static_cast<double>(total - std::min(done, total)));
        if (!writing) f.rate = c.counted.perSecond();
        if (!bytes || (c.first && c.first->memoryOnly)) {
            f.secondsLeft = writing ? std::optional<double>(0.0) : copyLeft;
            return f;
        }
        const std::optional<Writeback> figures = c.first ? writeback_(folder_) : std::nullopt;
        if (!figures) {
            f.secondsLeft = writing ? std::nullopt : copyLeft;
            return f;
        }
        const std::uint64_t written = figures->written - std::min(figures->written, c.first->written);
        c.disk.add(written, now);
        const std::uint64_t copied = p.bytesDone;
        const std::uint64_t ours = std::min(figures->waiting, copied - std::min(copied, written));
        if (writing) {
            f.bytesWritten = p.bytesTotal - std::min(p.bytesTotal, ours);
            f.rate = c.disk.perSecond();
        }
        const std::uint64_t toCopy = total - std::min(done, total);
        const std::optional<double> writeLeft = c.disk.secondsFor(static_cast<double>(ours + toCopy));
        if (total == 0 || !writeLeft || (!writing && !c.counted.perSecond())) return f;
        f.secondsLeft = std::max(copyLeft.value_or(0), *writeLeft);
        return f;
    }

    // A chown of the bundle an earlier move of the batch brought there: the move's count of
    // entries is the chown's total. 0 when not known.
    std::uint64_t knownEntries(const Progress& p) {
        if (p.index >= batch_.size()) return 0;
        const std::vector<std::string>& op = batch_[p.index];
        if (p.kind == "move" && op.size() == 3 && p.entriesTotal != 0 && p.phase != "remove-source")
            entries_[op[2]] = p.entriesTotal;
        if (p.kind == "chown" && op.size() == 2 && p.entriesTotal == 0) {
            const auto it = entries_.find(op[1]);
            if (it != entries_.end()) return it->second;
        }
        return 0;
    }

    void draw(const std::string& text) {
        if (!dumb_) {
            // Erase from the line's start to the end of the screen, and leave the cursor at
            // the start again: a terminal narrowed meanwhile may have wrapped the last line
            // into several rows, all below the cursor, where the next drawing erases them.
            std::fprintf(out_, "\r\033[J%s\r", text.c_str());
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
    const WritebackSource writeback_;
    const bool dumb_;
    std::optional<Course> course_;
    Figures last_;
    std::string folder_;                            // of the move whose course it is
    std::map<std::string, std::uint64_t> entries_;  // by bundle path, from the batch's moves
    std::size_t drawn_ = 0;                         // columns of the line on the terminal
};

}  // namespace Kolvanectl
