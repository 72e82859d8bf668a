// The requirement evaluator: texts it must refuse, texts it must accept, and what they mean.
#include <gtest/gtest.h>

#include "CodeSign/Requirement.h"
#include "HelperShared/HelperIDs.h"

namespace {

using CodeSign::Requirement;
using CodeSign::SigningFacts;

// Each text must make parse return nothing, so one clause the parser does not know refuses the
// whole requirement instead of being skipped. Near misses matter most here: `or`, parentheses,
// negation, capitals, a dangling `and` and an unknown field each stand next to a form that is
// accepted.
TEST(RequirementTest, RefusesWhatItDoesNotUnderstand) {
    // The entries with an explicit length hold a NUL at which a plain literal would end.
    // `identifier "a\0b"` is 11 characters up to the quote plus 5, hence 16; `anchor apple
    // generic` is 20 plus the NUL, hence 21. Keep these counts in step when editing the texts.
    const std::string texts[] = {
        "",
        "   \t\n",
        "anchor",
        "anchor apple",
        "anchor apple generic or identifier \"a.b\"",
        "(anchor apple generic)",
        "anchor apple generic and (identifier \"a.b\")",
        "not anchor apple generic",
        "!anchor apple generic",
        "anchor apple generic and",
        "and anchor apple generic",
        "anchor apple generic and and identifier \"a.b\"",
        "anchor apple generic identifier \"a.b\"",
        "anchor apple generic and identifier \"a.b\" trailing",
        "anchor apple generic;",
        "anchor apple generic and anchor apple",
        "Anchor apple generic",
        "anchor apple generic AND identifier \"a.b\"",
        "anchor trusted",
        "identifier a.b",
        "identifier \"a.b",
        "identifier \"a.b\"\"",
        "identifier \"\"",
        "identifier = \"a.b\"",
        "identifier \"a\\\"b\"",
        "identifier \"a\\\\b\"",
        "identifier \"a\tb\"",
        "identifier \"a\nb\"",
        "identifier \"caf\xc3\xa9\"",
        std::string("identifier \"a\0b\"", 16),
        std::string("anchor apple generic\0", 21),
        "identifier \"a.b\" = \"c\"",
        "certificate leaf[subject.OU]",
        "certificate leaf[subject.OU] = ",
        "certificate leaf[subject.OU] \"T\"",
        "certificate leaf[subject.OU] = T",
        "certificate leaf[subject.CN] = \"T\"",
        "certificate leaf[subject.OU] = \"T\" = \"U\"",
        "certificate root[subject.OU] = \"T\"",
        "certificate 1[subject.OU] = \"T\"",
        "certificate leaf[field.1.2.840] = \"T\"",
        "certificate leaf subject.OU = \"T\"",
        "certificate leaf[subject.OU = \"T\"",
        "certificate leaf[subject.OU]] = \"T\"",
        "certificate leaf[subject.OU] != \"T\"",
        "certificate leaf[subject.OU] exists",
        "info [CFBundleIdentifier] = \"a.b\"",
        "entitlement [\"x\"] exists",
        "cdhash H\"0123\"",
        "anchor apple generic and " + std::string(Requirement::kMaxTextLength, ' '),
    };
    for (const std::string& text : texts) EXPECT_FALSE(Requirement::parse(text)) << text;
}

// Makes facts by hand, without a file or certificate, so the evaluator is tested apart from
// signature checking. `anchored` defaults to true, so a row mentions it just where the missing
// anchor is the point.
SigningFacts facts(std::string identifier, std::vector<std::string> units, bool anchored = true) {
    SigningFacts f;
    f.identifier = std::move(identifier);
    f.leafOUs = std::move(units);
    f.anchored = anchored;
    return f;
}

// The text must parse in every row; `satisfied` speaks about the evaluation alone.
struct Row {
    std::string text;
    SigningFacts facts;
    bool satisfied;
};

// The client rows start from facts that satisfy the requirement and then spoil one of them at a
// time. The OU clause wants exactly one matching unit: `{team, team}` fails although both entries
// match. Later rows show that clauses unrelated to the anchor ignore it, that comparison is exact
// in case, and that spaces count inside quotes but not between tokens.
TEST(RequirementTest, EvaluatesEveryClause) {
    const std::string app(HelperShared::HelperIDs::appIdentifier);
    const std::string team(HelperShared::HelperIDs::teamID);
    const std::string client = HelperShared::HelperIDs::clientRequirement();
    const Row rows[] = {
        {client, facts(app, {team}), true},
        {client, facts(app, {team}, false), false},
        {client, facts(app + "x", {team}), false},
        {client, facts(app.substr(1), {team}), false},
        {client, facts(app, {}), false},
        {client, facts(app, {team, team}), false},
        {client, facts(app, {team, "OTHER"}), false},
        {client, facts(app, {team + " "}), false},
        {client, facts(app, {team.substr(0, 9)}), false},
        {"anchor apple generic", facts("x", {}), true},
        {"anchor apple generic", facts("x", {}, false), false},
        {"identifier \"a.b\"", facts("a.b", {}, false), true},
        {"identifier \"a.b\"", facts("a.B", {}), false},
        {"identifier \"a.b\" and identifier \"a.c\"", facts("a.b", {}), false},
        {"certificate leaf[subject.OU] = \"T\"", facts("", {"T"}), true},
        {"  anchor\tapple \n generic  and identifier\"a.b\"and certificate leaf [ subject.OU ] = \"T\"  ",
         facts("a.b", {"T"}), true},
        {"certificate leaf[subject.OU]=\"T T\"", facts("", {"T T"}), true},
    };
    for (const Row& row : rows) {
        // An empty result must stop the test here, because the next line dereferences it.
        const auto requirement = Requirement::parse(row.text);
        ASSERT_TRUE(requirement) << row.text;
        EXPECT_EQ(row.satisfied, requirement->isSatisfiedBy(row.facts)) << row.text;
    }
}

}  // namespace
