// A strict JSON (RFC 8259) reader and writer for the Varlink codec; no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varlink::Json {

struct Member;
struct Value;

struct Null {
    bool operator==(const Null&) const = default;
};
// The codec never needs a number's value, only its validated text.
struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
};
using Array = std::vector<Value>;
// Members in message order; keys are unique (the parser rejects duplicates).
using Object = std::vector<Member>;

struct Value {
    std::variant<Null, bool, Number, std::string, Array, Object> v;

    bool isNull() const { return std::holds_alternative<Null>(v); }
    const bool* boolean() const { return std::get_if<bool>(&v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    // The member named `key` of an object, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool operator==(const Value&) const;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// The member named `key`, or nullptr.
const Value* find(const Object& object, std::string_view key);
Value* find(Object& object, std::string_view key);

struct ParseError {
    std::size_t offset;  // byte offset of the fault in the input
    std::string what;
};

// Parses exactly one JSON text: whitespace around it allowed, nothing else after it.
// Strings must be valid UTF-8 (no overlongs, surrogates or code points past U+10FFFF) and
// \u escapes must not leave a lone surrogate; arrays and objects nest at most `maxDepth`
// deep; the text holds at most `maxValues` values (each array, object, string, number and
// literal counts one); duplicate keys in one object are an error.
std::variant<Value, ParseError> parse(std::string_view text, std::size_t maxDepth,
                                      std::size_t maxValues = static_cast<std::size_t>(-1));

// Appends `text` as a JSON string literal. ", \ and control characters are escaped and
// invalid UTF-8 becomes U+FFFD, so the output is valid JSON for any bytes.
void appendString(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Compact serialisation (no whitespace); parse(serialise(v)) == v.
std::string serialise(const Value& value);

// Length of the valid UTF-8 sequence starting at `text[0]`, or 0 if it is not one.
std::size_t utf8SequenceLength(std::string_view text);

}  // namespace Varlink::Json
