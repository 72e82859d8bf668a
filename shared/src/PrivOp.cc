#include "HelperShared/PrivOp.h"

namespace HelperShared {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Single-quotes one shell operand; a quote inside becomes '\'' (close, escaped quote, open).
std::string quoted(std::string_view text) {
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

std::optional<PrivOp> PrivOp::fromWire(const std::vector<std::string>& wire) {
    if (wire.empty()) return std::nullopt;
    const std::string& tag = wire[0];
    if (tag == "move" && wire.size() == 3) return move(wire[1], wire[2]);
    if (tag == "chown" && wire.size() == 2) return chown(wire[1]);
    if (tag == "touch" && wire.size() == 2) return touch(wire[1]);
    return std::nullopt;
}

std::vector<std::string> PrivOp::wire() const {
    return std::visit(Overloaded{
                          [](const Move& m) {
                              return std::vector<std::string>{"move", m.source, m.destination};
                          },
                          [](const Chown& c) {
                              return std::vector<std::string>{"chown", c.path};
                          },
                          [](const Touch& t) {
                              return std::vector<std::string>{"touch", t.path};
                          },
                      },
                      value_);
}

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
