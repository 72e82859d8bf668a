// The requirement language of code signatures (codesign/FORMAT.md): what a signed executable
// must be to be trusted.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "CodeSign/SigningFacts.h"

namespace CodeSign {

// A parsed requirement text: clauses `anchor apple generic`, `identifier "X"` and
// `certificate leaf[subject.OU] = "T"` joined by `and`. parse() fails closed on anything else.
class Requirement {
public:
    // Longest requirement text accepted.
    static constexpr std::size_t kMaxTextLength = 4096;

    static std::optional<Requirement> parse(std::string_view text);
    // True when every clause holds for `facts`.
    bool isSatisfiedBy(const SigningFacts& facts) const;
    struct Clause;
    ~Requirement();
    Requirement(Requirement&&) noexcept;
    Requirement& operator=(Requirement&&) noexcept;

private:
    Requirement();
    std::vector<Clause> clauses_;
};

}  // namespace CodeSign
