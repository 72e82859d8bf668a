#include "HelperShared/PrivOp.h"

#include <type_traits>
#include <utility>

namespace HelperShared {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one for the alternative
// held. An alternative that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Single-quotes one shell operand; a quote inside becomes '\'' (close, escaped quote, open).
std::string quoted(std::string_view text) {
    // Empty text becomes '' and so still counts as one operand.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace

PrivOp PrivOp::move(std::string source, std::string destination) {
    return PrivOp(Move{std::move(source), std::move(destination)});
}

PrivOp PrivOp::chown(std::string path) { return PrivOp(Chown{std::move(path)}); }

PrivOp PrivOp::touch(std::string path) { return PrivOp(Touch{std::move(path)}); }

const PrivOp::Kind* PrivOp::kindOf(std::string_view tag) {
    for (const Kind& kind : kinds) {
        if (kind.tag == tag) return &kind;
    }
    return nullptr;
}

namespace {

// The case `Op` of PrivOp::Value from the paths that follow the tag in `wire`, in the order
// of its members.
template <typename Op, std::size_t... P>
Op fromPaths(const std::vector<std::string>& wire, std::index_sequence<P...>) {
    static_assert(sizeof(Op) == sizeof...(P) * sizeof(std::string), "one path per member");
    return Op{wire[1 + P]...};
}

// The case of PrivOp::Value whose index is `kind`, from a wire form of that kind (its tag,
// then as many paths as PrivOp::kinds says).
template <std::size_t... I>
PrivOp::Value valueOf(std::size_t kind, const std::vector<std::string>& wire, std::index_sequence<I...>) {
    std::optional<PrivOp::Value> value;
    ((kind == I ? (void)value.emplace(std::in_place_index<I>,
                                      fromPaths<std::variant_alternative_t<I, PrivOp::Value>>(
                                          wire, std::make_index_sequence<PrivOp::kinds[I].paths>{}))
                : (void)0),
     ...);
    return std::move(*value);
}

}  // namespace

std::optional<PrivOp> PrivOp::fromWire(const std::vector<std::string>& wire) {
    if (wire.empty()) return std::nullopt;
    const Kind* kind = kindOf(wire[0]);
    if (kind == nullptr || wire.size() != 1 + kind->paths) return std::nullopt;
    // The index of the kind is the index of its case in Value.
    return PrivOp(valueOf(static_cast<std::size_t>(kind - kinds.data()), wire,
                          std::make_index_sequence<std::variant_size_v<Value>>{}));
}

std::vector<std::string> PrivOp::wire() const {
    std::vector<std::string> out{std::string(kind().tag)};
    std::visit(Overloaded{
                   [&out](const Move& m) {
                       out.insert(out.end(), {m.source, m.destination});
                   },
                   [&out](const Chown& c) { out.push_back(c.path); },
                   [&out](const Touch& t) { out.push_back(t.path); },
               },
               value_);
    return out;
}

// Only the chown form uses user. Operands are quoted, so spaces and characters such as $ reach the
// command literally.
std::string PrivOp::shell(std::string_view user) const {
    return std::visit(
        Overloaded{
            [](const Move& m) { return "/bin/mv " + quoted(m.source) + " " + quoted(m.destination); },
            [user](const Chown& c) { return "/usr/sbin/chown -R " + quoted(user) + " " + quoted(c.path); },
            [](const Touch& t) { return "/usr/bin/touch " + quoted(t.path); },
        },
        value_);
}

}  // namespace HelperShared
