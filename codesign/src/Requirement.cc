// The requirement evaluator: a tokenizer and a small parser for the one sentence shape that is
// understood (clauses joined by `and`); everything else fails closed.
#include <string_view>

#include "CodeSign/Requirement.h"

namespace CodeSign {

// `value` holds the quoted string to compare for `identifier` and `leafOU`; it stays empty for
// `anchorGeneric`, which has nothing to compare.
struct Requirement::Clause {
    enum class Kind { anchorGeneric, identifier, leafOU };
    Kind kind;
    std::string value;
};

namespace {

struct Token {
    enum class Kind { word, string, punct };
    Kind kind;
    // A view into the text given to tokenize(), so tokens must not outlive that text. For strings
    // the quotes are left out.
    std::string_view text;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The dot counts as a word character so that `subject.OU` arrives as one token.
bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

// Splits the text into words, quoted strings (no escapes: a backslash, a control character or a
// non-ASCII byte inside quotes is refused) and the punctuation [ ] =. nullopt on anything else.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isSpace(c)) {
            ++i;
        } else if (c == '[' || c == ']' || c == '=') {
            tokens.push_back({Token::Kind::punct, text.substr(i, 1)});
            ++i;
        } else if (c == '"') {
            // `start` is past the opening quote. For `"ab"` at i = 0, start is 1, the loop stops
            // at i = 3, the token is substr(1, 2) and i ends at 4.
            const std::size_t start = ++i;
            while (i < text.size() && text[i] != '"') {
                const unsigned char q = static_cast<unsigned char>(text[i]);
                if (q < 0x20 || q > 0x7e || q == '\\') return std::nullopt;
                ++i;
            }
            // The closing quote was never found.
            if (i == text.size()) return std::nullopt;
            tokens.push_back({Token::Kind::string, text.substr(start, i - start)});
            ++i;
        } else if (isWordChar(c)) {
            const std::size_t start = i;
            while (i < text.size() && isWordChar(text[i])) ++i;
            tokens.push_back({Token::Kind::word, text.substr(start, i - start)});
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// A cursor over the tokens. It moves only when the expected token is there, so parseClause() can
// try one keyword after another from the same position.
class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

    bool atEnd() const { return pos_ == tokens_.size(); }
    bool word(std::string_view w) { return take(Token::Kind::word, w); }
    bool punct(std::string_view p) { return take(Token::Kind::punct, p); }
    // A non-empty quoted string.
    std::optional<std::string> string() {
        if (atEnd() || tokens_[pos_].kind != Token::Kind::string || tokens_[pos_].text.empty())
            return std::nullopt;
        // Copied out of the view, because the clause outlives the tokens.
        return std::string(tokens_[pos_++].text);
    }

private:
    bool take(Token::Kind kind, std::string_view text) {
        // atEnd() has to come first: it keeps the index within the vector.
        if (atEnd() || tokens_[pos_].kind != kind || tokens_[pos_].text != text) return false;
        ++pos_;
        return true;
    }

    const std::vector<Token>& tokens_;
    std::size_t pos_ = 0;
};

// There is no way back once the first keyword has matched. Tokens consumed by a half-read clause
// do not matter, since parse() gives up on nullopt.
std::optional<Requirement::Clause> parseClause(Parser& p) {
    using Kind = Requirement::Clause::Kind;
    if (p.word("anchor")) {
        if (p.word("apple") && p.word("generic")) return Requirement::Clause{Kind::anchorGeneric, {}};
        return std::nullopt;
    }
    if (p.word("identifier")) {
        if (auto value = p.string()) return Requirement::Clause{Kind::identifier, std::move(*value)};
        return std::nullopt;
    }
    if (p.word("certificate")) {
        if (!(p.word("leaf") && p.punct("[") && p.word("subject.OU") && p.punct("]") && p.punct("=")))
            return std::nullopt;
        if (auto value = p.string()) return Requirement::Clause{Kind::leafOU, std::move(*value)};
    }
    return std::nullopt;
}

}  // namespace

// These members are defined here because Clause is complete only in this source file.
Requirement::Requirement() = default;
Requirement::~Requirement() = default;
Requirement::Requirement(Requirement&&) noexcept = default;
Requirement& Requirement::operator=(Requirement&&) noexcept = default;

std::optional<Requirement> Requirement::parse(std::string_view text) {
    if (text.size() > kMaxTextLength) return std::nullopt;
    const auto tokens = tokenize(text);
    if (!tokens || tokens->empty()) return std::nullopt;
    Parser p(*tokens);
    Requirement requirement;
    // The loop body runs before `and` is looked for, so at least one clause is required, and a
    // trailing `and` fails in the next parseClause().
    do {
        auto clause = parseClause(p);
        if (!clause) return std::nullopt;
        requirement.clauses_.push_back(std::move(*clause));
    } while (p.word("and"));
    // Leftover tokens refuse the whole text, as in `anchor apple generic or ...`; dropping them
    // would change what the requirement means.
    if (!p.atEnd()) return std::nullopt;
    return requirement;
}

bool Requirement::isSatisfiedBy(const SigningFacts& facts) const {
    // A default-constructed requirement has no clauses, and the loop alone would then accept any
    // signature.
    if (clauses_.empty()) return false;
    for (const Clause& clause : clauses_) {
        switch (clause.kind) {
            case Clause::Kind::anchorGeneric:
                if (!facts.anchored) return false;
                break;
            case Clause::Kind::identifier:
                if (facts.identifier != clause.value) return false;
                break;
            case Clause::Kind::leafOU:
                // Exactly one OU may be present: with OUs `A` and `B`, a clause asking for `A`
                // fails.
                if (facts.leafOUs.size() != 1 || facts.leafOUs.front() != clause.value) return false;
                break;
        }
    }
    return true;
}

}  // namespace CodeSign
