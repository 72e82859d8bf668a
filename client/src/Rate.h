// The rate of a count that kolvanectl's progress bar shows, and the time left it gives.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace Kolvanectl {

// A rate that follows a count's course: smoothed over the last seconds, and never below the
// average since the count began (a pause, or other programs on the same disk, may slow the
// last seconds; the time left it gives stays within what the whole course so far says).
class Rate {
public:
    using Clock = std::chrono::steady_clock;

    // Seconds over which the rate is smoothed, and before which it is not known.
    static constexpr double kSmoothing = 2.0;
    static constexpr double kFirstAfter = 0.5;

    void add(std::uint64_t count, Clock::time_point now) {
        if (!start_) {
            start_ = {count, now};
            last_ = {count, now};
            return;
        }
        const double since = seconds(now, start_->time);
        const double step = seconds(now, last_.time);
        if (count < last_.count || step <= 0) return;
        if (since >= kFirstAfter) {
            average_ = static_cast<double>(count - start_->count) / since;
            const double instant = static_cast<double>(count - last_.count) / step;
            if (!smoothed_)
                smoothed_ = *average_;
            else
                *smoothed_ += (1 - std::exp(-step / kSmoothing)) * (instant - *smoothed_);
        }
        last_ = {count, now};
    }

    // Per second; nullopt until kFirstAfter seconds have passed.
    std::optional<double> perSecond() const {
        if (!smoothed_) return std::nullopt;
        return std::max(*smoothed_, *average_);
    }
    // Seconds for `left` more; nullopt while nothing is known.
    std::optional<double> secondsFor(double left) const {
        if (left <= 0) return 0.0;
        const std::optional<double> rate = perSecond();
        if (!rate || *rate <= 0) return std::nullopt;
        return left / *rate;
    }

private:
    struct Point {
        std::uint64_t count;
        Clock::time_point time;
    };
    static double seconds(Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(a - b).count();
    }
    std::optional<Point> start_;
    Point last_{};
    std::optional<double> smoothed_;
    std::optional<double> average_;
};

}  // namespace Kolvanectl
