// How long tests wait for what should happen soon. Every such wait is a multiple of one scale,
// the environment variable KOLVANE_TEST_TIME_SCALE (a number >= 1, default 1), so that a
// loaded or slow machine can raise them all at once:
//   KOLVANE_TEST_TIME_SCALE=4 ctest ...
// A wait is an upper bound that ends as soon as what it waits for has happened; no test
// asserts how long something took.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace TestTime {

inline double scale() {
    static const double value = [] {
        const char* text = std::getenv("KOLVANE_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        const double parsed = std::strtod(text, &end);
        if (*end != '\0' || !(parsed >= 1.0 && parsed <= 1000.0))
            throw std::invalid_argument(
                std::string("KOLVANE_TEST_TIME_SCALE must be a number from 1 to 1000, not \"") + text + "\"");
        return parsed;
    }();
    return value;
}

// `wait` times the scale, as a `Duration` (rounded up, so that no wait becomes zero).
template <class Duration = std::chrono::milliseconds, class Rep, class Period>
Duration scaled(std::chrono::duration<Rep, Period> wait) {
    return std::chrono::ceil<Duration>(std::chrono::duration<double>(wait) * scale());
}

}  // namespace TestTime
