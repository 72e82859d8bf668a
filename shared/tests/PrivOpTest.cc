/*
 * Pins down three faces of a privileged operation: decoding from a list of strings, encoding back
 * to one, and rendering as a shell command line. Expected values are built with the same factories
 * the decoder must match, so the decoding table relies on the equality that the round-trip test
 * checks separately. The shell cases compare complete command text and run nothing.
 */
#include "HelperShared/PrivOp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace HelperShared {
namespace {

using Wire = std::vector<std::string>;

// Each verb needs its exact operand count and exact lower-case spelling, yet an empty operand
// still decodes. The last row gives the verb an explicit length of 6, so its trailing NUL counts
// and a comparison that stopped there would wrongly accept it.
TEST(PrivOp, DecodesOnlyWellFormedWires) {
    const struct {
        Wire wire;
        std::optional<PrivOp> expected;
    } cases[] = {
        {{}, std::nullopt},
        {{"move"}, std::nullopt},
        {{"move", "/a.app"}, std::nullopt},
        {{"move", "/a.app", "/b.app", "/c.app"}, std::nullopt},
        {{"move", "/a.app", "/b.app"}, PrivOp::move("/a.app", "/b.app")},
        {{"chown"}, std::nullopt},
        {{"chown", "/a.app", "extra"}, std::nullopt},
        {{"chown", "/a.app"}, PrivOp::chown("/a.app")},
        {{"touch"}, std::nullopt},
        {{"touch", ""}, PrivOp::touch("")},
        {{"MOVE", "/a.app", "/b.app"}, std::nullopt},
        {{"Chown", "/a.app"}, std::nullopt},
        {{"Touch", "/a.app"}, std::nullopt},
        {{"rm", "/a.app"}, std::nullopt},
        {{"", "/a.app"}, std::nullopt},
        {{std::string("touch\0", 6), "/a.app"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, PrivOp::fromWire(c.wire)) << ::testing::PrintToString(c.wire);
    }
}

TEST(PrivOp, WireRoundTripsAndEqualityIsExact) {
    const PrivOp ops[] = {
        PrivOp::move("/a.app", "/b.app"),
        PrivOp::move("/b.app", "/a.app"),
        PrivOp::chown("/a.app"),
        PrivOp::touch("/a.app"),
        PrivOp::touch(""),
        PrivOp::touch(std::string("/x\0.app", 7)),
    };
    // The decoder returns an optional, so a failed decode compares unequal and fails here too. The
    // 7-byte path shows that bytes after an embedded NUL survive.
    for (const PrivOp& op : ops) EXPECT_EQ(op, PrivOp::fromWire(op.wire()));
    EXPECT_EQ((Wire{"move", "/a.app", "/b.app"}), ops[0].wire());
    EXPECT_EQ((Wire{"chown", "/a.app"}), ops[2].wire());
    EXPECT_EQ((Wire{"touch", "/a.app"}), ops[3].wire());
    // Each operation equals only itself: different order, different case, or a different
    // spelling of the "same" name (precomposed é against e + combining acute) differ.
    const PrivOp more[] = {PrivOp::touch("/Caf\xC3\xA9.app"), PrivOp::touch("/Cafe\xCC\x81.app")};
    // Every ordered pair is compared, so equality is tested in both directions and each operation
    // against itself.
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        for (std::size_t j = 0; j < std::size(ops); ++j) EXPECT_EQ(i == j, ops[i] == ops[j]) << i << "," << j;
    }
    EXPECT_NE(more[0], more[1]);
}

// A quote inside an operand closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty operand must still appear as '', or the command would lose an argument. Only
// chown uses the user name.
TEST(PrivOp, ShellQuotesEveryOperand) {
    const struct {
        PrivOp op;
        std::string user;
        std::string expected;
    } cases[] = {
        {PrivOp::touch("/Applications/A.app"), "u", "/usr/bin/touch '/Applications/A.app'"},
        {PrivOp::move("/tmp/it's.app", "/Applications/it's.app"), "u",
         "/bin/mv '/tmp/it'\\''s.app' '/Applications/it'\\''s.app'"},
        {PrivOp::chown("/Applications/A.app"), "", "/usr/sbin/chown -R '' '/Applications/A.app'"},
        {PrivOp::chown("/Applications/A.app"), "o'neil",
         "/usr/sbin/chown -R 'o'\\''neil' '/Applications/A.app'"},
        {PrivOp::touch("/a b\"$x\\\n`y`.app"), "u", "/usr/bin/touch '/a b\"$x\\\n`y`.app'"},
        {PrivOp::touch("''"), "u", "/usr/bin/touch ''\\'''\\'''"},
        {PrivOp::touch(""), "u", "/usr/bin/touch ''"},
        {PrivOp::move("/a.app", "/b.app"), "ignored", "/bin/mv '/a.app' '/b.app'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.op.shell(c.user));
}

}  // namespace
}  // namespace HelperShared
