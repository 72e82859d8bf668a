// How far a batch of several operations got, in one line: which operation failed, which were
// done and which did not run. A dry run and a run say it in the same words, one in the
// conditional.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "HelperShared/PrivOp.h"

namespace Kolvanectl {

namespace detail {

// "1 (move)", "1 (move) and 2 (chown)", "1 (move), 2 (chown) and 3 (touch)"; a longer run of
// operations as "4 to 40". Numbers count from 1; [first, last) are indices.
inline std::string operationList(const std::vector<HelperShared::PrivOp>& ops, std::size_t first,
                                 std::size_t last) {
    constexpr std::size_t kNamedAtMost = 4;
    if (last - first > kNamedAtMost) return std::to_string(first + 1) + " to " + std::to_string(last);
    std::string text;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) text += i + 1 == last ? " and " : ", ";
        text += std::to_string(i + 1) + " (" + std::string(ops[i].kind().tag) + ")";
    }
    return text;
}

}  // namespace detail

// `operation 2 of 3 (touch) failed: WHY; 1 (move) was done; 3 (chown) did not run`, or with
// `dryRun` `would fail`, `would be done`, `would not run`. `failed` indexes `ops`.
inline std::string batchFailure(const std::vector<HelperShared::PrivOp>& ops, std::size_t failed,
                                std::string_view why, bool dryRun) {
    std::string text = "operation " + std::to_string(failed + 1) + " of " + std::to_string(ops.size()) +
                       " (" + std::string(ops[failed].kind().tag) + ") " +
                       (dryRun ? "would fail: " : "failed: ");
    text += why;
    if (ops.size() == 1) return text + (dryRun ? "; nothing would run" : "");
    const auto many = [](std::size_t count) { return count > 1; };
    if (failed > 0) {
        text += "; " + detail::operationList(ops, 0, failed) +
                (dryRun         ? " would be done"
                 : many(failed) ? " were done"
                                : " was done");
    }
    if (failed + 1 < ops.size()) {
        text += "; " + detail::operationList(ops, failed + 1, ops.size()) +
                (dryRun ? " would not" : " did not") + " run";
    }
    return text;
}

}  // namespace Kolvanectl
