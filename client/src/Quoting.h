// Names in kolvanectl's messages as ls and mv show them: as they are when a shell would read
// them back unchanged, else in single quotes, with control characters as $'\n'-style escapes;
// so that every message stays one line of `kolvanectl: ...`, whatever a name holds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvanectl {

// Whether `name` reads back as itself in a shell. Bytes above 0x7f (UTF-8) are letters to a
// shell; a leading '~' or '#' is not.
inline bool plainForShell(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '~' || name.front() == '#') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               std::string_view("/._-+,:@%=^~").find(c) != std::string_view::npos;
    });
}

// `name` for a message: 'My App.app', 'a'$'\n''b.app', '\''' for a quote.
inline std::string shellQuoted(std::string_view name) {
    if (plainForShell(name)) return std::string(name);
    if (name.empty()) return "''";
    std::string out;
    bool open = false;  // inside '...'
    const auto openQuote = [&] {
        if (!open) out += '\'';
        open = true;
    };
    const auto closeQuote = [&] {
        if (open) out += '\'';
        open = false;
    };
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            closeQuote();
            char escaped[8];
            switch (c) {
                case '\n':
                    out += "$'\\n'";
                    break;
                case '\t':
                    out += "$'\\t'";
                    break;
                case '\r':
                    out += "$'\\r'";
                    break;
                default:
                    std::snprintf(escaped, sizeof escaped, "$'\\%03o'", u);
                    out += escaped;
            }
        } else if (c == '\'') {
            closeQuote();
            out += "\\'";
        } else {
            openQuote();
            out += c;
        }
    }
    closeQuote();
    return out;
}

// `text` as one printable line: each of `names` in it (a name already in single quotes, as
// in "unknown operation 'x'", with its quotes) written as shellQuoted() writes it, when it
// needs quoting; any other control character as '?'. Longer names are matched first, so
// that a path is not quoted in pieces.
inline std::string oneLine(std::string_view text, std::vector<std::string> names) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.empty() || plainForShell(n); }),
                names.end());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const std::string& name : names) {
            const std::string inQuotes = "'" + name + "'";
            if (text.substr(i, inQuotes.size()) == inQuotes) {
                out += shellQuoted(name);
                i += inQuotes.size();
                matched = true;
            } else if (text.substr(i, name.size()) == name) {
                out += shellQuoted(name);
                i += name.size();
                matched = true;
            }
            if (matched) break;
        }
        if (matched) continue;
        const auto u = static_cast<unsigned char>(text[i]);
        out += u < 0x20 || u == 0x7f ? '?' : text[i];
        ++i;
    }
    return out;
}

}  // namespace Kolvanectl
