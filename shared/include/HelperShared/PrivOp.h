// One privileged operation and its wire form.
#pragma once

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
    bool operator==(const PrivOp&) const = default;

private:
    explicit PrivOp(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace HelperShared
