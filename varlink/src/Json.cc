#include "Json.h"

#include <algorithm>
#include <cstdint>

namespace Varlink::Json {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Recursive descent; the recursion is bounded by maxDepth, so a hostile message cannot
// exhaust the stack. Every step returns false after recording the first fault.
class Parser {
public:
    Parser(std::string_view text, std::size_t maxDepth, std::size_t maxValues)
        : text_(text), maxDepth_(maxDepth), valuesLeft_(maxValues) {}

    std::variant<Value, ParseError> document() {
        Value value;
        skipSpace();
        if (!parseValue(value, 0)) return error_;
        skipSpace();
        if (pos_ != text_.size()) {
            fail("trailing data after the JSON value");
            return error_;
        }
        return value;
    }

private:
    bool fail(const char* what) {
        error_ = ParseError{pos_, what};
        return false;
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    void skipSpace() {
        while (!atEnd() && isSpace(text_[pos_])) ++pos_;
    }

    bool literal(std::string_view word, Value& out, Value value) {
        if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        out = std::move(value);
        return true;
    }

    bool parseValue(Value& out, std::size_t depth) {
        // The tree costs tens of bytes per value however short its text: `[[],[],...]` would
        // otherwise turn one megabyte of message into tens of megabytes of memory.
        if (valuesLeft_ == 0) return fail("too many values");
        --valuesLeft_;
        switch (peek()) {
            case '{':
                out.v = Object{};
                return parseObject(std::get<Object>(out.v), depth + 1);
            case '[':
                out.v = Array{};
                return parseArray(std::get<Array>(out.v), depth + 1);
            case '"':
                out.v = std::string();
                return parseString(std::get<std::string>(out.v));
            case 't':
                return literal("true", out, Value{true});
            case 'f':
                return literal("false", out, Value{false});
            case 'n':
                return literal("null", out, Value{Null{}});
            default:
                if (peek() == '-' || isDigit(peek())) {
                    out.v = Number{};
                    return parseNumber(std::get<Number>(out.v));
                }
                return fail(atEnd() ? "unexpected end of input" : "unexpected character");
        }
    }

    bool parseArray(Array& array, std::size_t depth) {
        if (depth > maxDepth_) return fail("nesting too deep");
        ++pos_;
        skipSpace();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!parseValue(array.emplace_back(), depth)) return false;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() == ']') {
                ++pos_;
                return true;
            } else {
                return fail("expected ',' or ']'");
            }
        }
    }

    bool parseObject(Object& object, std::size_t depth) {
        if (depth > maxDepth_) return fail("nesting too deep");
        const std::size_t open = pos_;
        ++pos_;
        skipSpace();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (peek() != '"') return fail("expected a string key");
            Member& member = object.emplace_back();
            if (!parseString(member.key)) return false;
            skipSpace();
            if (peek() != ':') return fail("expected ':'");
            ++pos_;
            skipSpace();
            if (!parseValue(member.value, depth)) return false;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() == '}') {
                ++pos_;
                break;
            } else {
                return fail("expected ',' or '}'");
            }
        }
        // Sorting views of the keys keeps the check O(n log n) even for huge objects.
        std::vector<std::string_view> keys;
        keys.reserve(object.size());
        for (const Member& m : object) keys.push_back(m.key);
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
            pos_ = open;
            return fail("duplicate key in object");
        }
        return true;
    }

    bool digits() {
        if (!isDigit(peek())) return fail("invalid number");
        while (isDigit(peek())) ++pos_;
        return true;
    }

    bool parseNumber(Number& number) {
        const std::size_t begin = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return false;
        }
        number.text = std::string(text_.substr(begin, pos_ - begin));
        return true;
    }

    bool parseHex4(uint32_t& value) {
        if (text_.size() - pos_ < 4) return fail("truncated \\u escape");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(text_[pos_ + i]);
            if (digit < 0) return fail("invalid \\u escape");
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        pos_ += 4;
        return true;
    }

    // After the backslash and 'u'.
    bool parseUnicodeEscape(std::string& out) {
        uint32_t unit = 0;
        if (!parseHex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return fail("lone high surrogate");
            pos_ += 2;
            if (!parseHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, unit);
        return true;
    }

    bool parseEscape(std::string& out) {
        switch (peek()) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                ++pos_;
                return parseUnicodeEscape(out);
            default:
                return fail(atEnd() ? "unterminated string" : "invalid escape");
        }
        ++pos_;
        return true;
    }

    bool parseString(std::string& out) {
        ++pos_;  // the opening quote
        for (;;) {
            if (atEnd()) return fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c == '\\') {
                ++pos_;
                if (!parseEscape(out)) return false;
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
            } else {
                const std::size_t length = utf8SequenceLength(text_.substr(pos_));
                if (length == 0) return fail("invalid UTF-8");
                out.append(text_.substr(pos_, length));
                pos_ += length;
            }
        }
    }

    std::string_view text_;
    std::size_t maxDepth_;
    std::size_t valuesLeft_;
    std::size_t pos_ = 0;
    ParseError error_{0, ""};
};

void serialiseInto(std::string& out, const Value& value) {
    if (value.isNull()) {
        out += "null";
    } else if (const bool* b = value.boolean()) {
        out += *b ? "true" : "false";
    } else if (const Number* n = std::get_if<Number>(&value.v)) {
        out += n->text;
    } else if (const std::string* s = value.string()) {
        appendString(out, *s);
    } else if (const Array* a = value.array()) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ',';
            serialiseInto(out, (*a)[i]);
        }
        out += ']';
    } else if (const Object* o = value.object()) {
        out += '{';
        for (std::size_t i = 0; i < o->size(); ++i) {
            if (i) out += ',';
            appendString(out, (*o)[i].key);
            out += ':';
            serialiseInto(out, (*o)[i].value);
        }
        out += '}';
    }
}

}  // namespace

const Value* find(const Object& object, std::string_view key) {
    for (const Member& m : object) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

Value* find(Object& object, std::string_view key) {
    for (Member& m : object) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

const Value* Value::find(std::string_view key) const {
    const Object* o = object();
    return o ? Json::find(*o, key) : nullptr;
}

Value* Value::find(std::string_view key) {
    Object* o = std::get_if<Object>(&v);
    return o ? Json::find(*o, key) : nullptr;
}

bool Value::operator==(const Value& other) const { return v == other.v; }

std::variant<Value, ParseError> parse(std::string_view text, std::size_t maxDepth, std::size_t maxValues) {
    return Parser(text, maxDepth, maxValues).document();
}

std::size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    // The smallest second byte rules out overlongs; the largest rules out surrogates
    // (after 0xED) and code points past U+10FFFF (after 0xF4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void appendString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text.substr(i));
            if (length == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for one invalid byte
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string quote(std::string_view text) {
    std::string out;
    appendString(out, text);
    return out;
}

std::string serialise(const Value& value) {
    std::string out;
    serialiseInto(out, value);
    return out;
}

}  // namespace Varlink::Json
