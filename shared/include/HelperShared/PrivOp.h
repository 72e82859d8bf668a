// One privileged operation and its wire form.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace HelperShared {

class PrivOp {
public:
    struct Move {
        std::string source;
        std::string destination;
        bool operator==(const Move&) const = default;
    };
    struct Chown {
        std::string path;
        bool operator==(const Chown&) const = default;
    };
    struct Touch {
        std::string path;
        bool operator==(const Touch&) const = default;
    };
    // Case order is part of the contract: move, chown, touch.
    using Value = std::variant<Move, Chown, Touch>;

    // The operations: each one's tag and how many paths follow it, in the order of Value.
    struct Kind {
        std::string_view tag;
        std::size_t paths;
    };
    static constexpr std::array<Kind, std::variant_size_v<Value>> kinds{
        {{"move", 2}, {"chown", 1}, {"touch", 1}}};
    // The kind with this tag, or nullptr.
    static const Kind* kindOf(std::string_view tag);

    static PrivOp move(std::string source, std::string destination);
    static PrivOp chown(std::string path);
    static PrivOp touch(std::string path);

    // Decodes a wire form; nullopt for anything that is not exactly one operation.
    static std::optional<PrivOp> fromWire(const std::vector<std::string>& wire);
    // The wire form: the tag, then the payload strings in order.
    std::vector<std::string> wire() const;

    // One POSIX shell command line doing the same; `user` is chown's owner operand.
    std::string shell(std::string_view user) const;

    const Value& value() const { return value_; }
    const Kind& kind() const { return kinds[value_.index()]; }
    bool operator==(const PrivOp&) const = default;

private:
    explicit PrivOp(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace HelperShared
