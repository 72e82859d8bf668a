/*
 * Converts an operation between three forms: a typed variant, a flat list of strings for the wire,
 * and a shell command line. The list holds a tag and then the paths in a fixed order, so wire and
 * fromWire must change together. Paths are carried as given; judging them is left to HelperPolicy.
 */
#include "HelperShared/PrivOp.h"

#include <type_traits>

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

std::optional<PrivOp> PrivOp::fromWire(const std::vector<std::string>& wire) {
    if (wire.empty()) return std::nullopt;
    const Kind* kind = kindOf(wire[0]);
    // The count must match exactly: a kind with two paths needs three strings, so missing and
    // surplus operands are both refused. The indexing below relies on this and on paths agreeing
    // with its case.
    if (kind == nullptr || wire.size() != 1 + kind->paths) return std::nullopt;
    // The index of the kind is the index of its case in Value.
    static_assert(std::is_same_v<std::variant_alternative_t<0, Value>, Move> &&
                  std::is_same_v<std::variant_alternative_t<1, Value>, Chown>);
    // The offset of the entry within kinds selects the case, so reordering kinds alone would build
    // the wrong operation.
    switch (kind - kinds.data()) {
        case 0:
            return move(wire[1], wire[2]);
        case 1:
            return chown(wire[1]);
        default:
            return touch(wire[1]);
    }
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
