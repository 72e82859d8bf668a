#include "HelperShared/HelperPolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace HelperShared {
namespace {

const std::string kLocation = "位置不在允许范围：";
const std::string kNotBundle = "只能挪 .app：";
const std::string kSymlink = "不挪符号链接：";
const std::string kTargetExists = "目标已存在：";
const std::string kInside = "不在「应用程序」内部搬动：";
const std::string kArrow = " → ";

TEST(HelperPolicy, RefusalPrefixesAreByteExact) {
    EXPECT_EQ(27u, kLocation.size());
    EXPECT_EQ(17u, kNotBundle.size());
    EXPECT_EQ(21u, kSymlink.size());
    EXPECT_EQ(18u, kTargetExists.size());
    EXPECT_EQ(39u, kInside.size());
    EXPECT_EQ(5u, kArrow.size());
    EXPECT_EQ("\xEF\xBC\x9A", kLocation.substr(kLocation.size() - 3));  // U+FF1A
    EXPECT_EQ("\xE3\x80\x8C", kInside.substr(6, 3));                    // U+300C
    EXPECT_EQ(" \xE2\x86\x92 ", kArrow);                                // U+2192
}

// A policy for user 501 at /Users/u whose owner lookup and existence test read from
// tables, so the rules are tested without touching the file system.
struct World {
    std::map<std::string, uint32_t> owners{
        {"/Users/u", 501},
        {"/Users/u/.Trash", 501},
        {"/Users/u/Other", 777},
        {"/private/var/folders/xy/T", 501},
        {"/private/var/folders/zz/T", 502},
        {"/var/folders/xy/T", 501},
        {"/private/var/folders", 501},
        {"/var/foldersX/T", 501},
        {"/", 501},
        {"/tmp", 501},
    };
    std::set<std::string> existing{"/Applications/Old.app", "/Users/u/.Trash/Old.app"};

    HelperPolicy policy(std::string home = "/Users/u") const {
        return HelperPolicy{std::move(home), 501, {"/Applications"}, [this](const std::string& p) {
                                const auto it = owners.find(p);
                                return it == owners.end() ? std::nullopt
                                                          : std::optional<uint32_t>(it->second);
                            }};
    }
    HelperPolicy::ExistsFn exists() const {
        return [this](const std::string& p) { return existing.count(p) > 0; };
    }
};

struct Case {
    PrivOp op;
    std::optional<std::string> expected;
};

void expectAll(const HelperPolicy& policy, const World& world, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, policy.check(c.op, world.exists())) << ::testing::PrintToString(c.op.wire());
    }
}

TEST(HelperPolicy, MoveRulesInOrder) {
    const World world;
    const auto policy = world.policy();
    expectAll(
        policy, world,
        {
            // Allowed directions.
            {PrivOp::move("/Applications/A.app", "/Users/u/.Trash/A.app"), std::nullopt},
            {PrivOp::move("/private/var/folders/xy/T/A.app", "/Applications/A.app"), std::nullopt},
            {PrivOp::move("/var/folders/xy/T/A.app", "/Applications/A.app"), std::nullopt},
            {PrivOp::move("/Applications/Tools/A.app", "/Users/u/A.app"), std::nullopt},
            {PrivOp::move("/Users/u/A.app", "/Users/u/.Trash/A.app"), std::nullopt},
            // Not a bundle: checked first, names both paths.
            {PrivOp::move("/Applications//A.app", "/Users/u/A.app"),
             kNotBundle + "/Applications//A.app" + kArrow + "/Users/u/A.app"},
            {PrivOp::move("/Applications/./A.app", "/Users/u/A.app"),
             kNotBundle + "/Applications/./A.app" + kArrow + "/Users/u/A.app"},
            {PrivOp::move("/Applications/../A.app", "/Users/u/A.app"),
             kNotBundle + "/Applications/../A.app" + kArrow + "/Users/u/A.app"},
            {PrivOp::move("A.app", "/Users/u/A.app"), kNotBundle + "A.app" + kArrow + "/Users/u/A.app"},
            {PrivOp::move("/Applications/A.APP", "/Users/u/A.app"),
             kNotBundle + "/Applications/A.APP" + kArrow + "/Users/u/A.app"},
            {PrivOp::move("/Applications/A.app", "/Users/u/A"),
             kNotBundle + "/Applications/A.app" + kArrow + "/Users/u/A"},
            {PrivOp::move("/Applications/A.app/", "/Users/u/A.app"),
             kNotBundle + "/Applications/A.app/" + kArrow + "/Users/u/A.app"},
            // Location: either parent outside, or the temporary folder of another user.
            {PrivOp::move("/private/var/folders/zz/T/A.app", "/Applications/A.app"),
             kLocation + "/private/var/folders/zz/T/A.app" + kArrow + "/Applications/A.app"},
            {PrivOp::move("/Applications/A.app", "/Users/u/Other/A.app"),
             kLocation + "/Applications/A.app" + kArrow + "/Users/u/Other/A.app"},
            {PrivOp::move("/Applications/A.app", "/Users/u/Missing/A.app"),
             kLocation + "/Applications/A.app" + kArrow + "/Users/u/Missing/A.app"},
            {PrivOp::move("/ApplicationsX/A.app", "/Users/u/A.app"),
             kLocation + "/ApplicationsX/A.app" + kArrow + "/Users/u/A.app"},
            {PrivOp::move("/Applications/A.app", "/private/var/folders/A.app"),
             kLocation + "/Applications/A.app" + kArrow + "/private/var/folders/A.app"},
            {PrivOp::move("/Applications/A.app", "/var/foldersX/T/A.app"),
             kLocation + "/Applications/A.app" + kArrow + "/var/foldersX/T/A.app"},
            // Target exists, names only the destination; wins over the inside rule.
            {PrivOp::move("/Users/u/A.app", "/Applications/Old.app"),
             kTargetExists + "/Applications/Old.app"},
            {PrivOp::move("/Applications/A.app", "/Applications/Old.app"),
             kTargetExists + "/Applications/Old.app"},
            // Inside the applications folder, below a root too.
            {PrivOp::move("/Applications/A.app", "/Applications/B.app"),
             kInside + "/Applications/A.app" + kArrow + "/Applications/B.app"},
            {PrivOp::move("/Applications/Tools/A.app", "/Applications/B.app"),
             kInside + "/Applications/Tools/A.app" + kArrow + "/Applications/B.app"},
            // Location wins over target exists and over the inside rule.
            {PrivOp::move("/Users/u/Other/A.app", "/Applications/Old.app"),
             kLocation + "/Users/u/Other/A.app" + kArrow + "/Applications/Old.app"},
            // Not-a-bundle wins over location.
            {PrivOp::move("/etc/A.app", "/etc/passwd"), kNotBundle + "/etc/A.app" + kArrow + "/etc/passwd"},
        });
}

TEST(HelperPolicy, ChownAndTouchRules) {
    const World world;
    const auto policy = world.policy();
    for (auto make : {&PrivOp::chown, &PrivOp::touch}) {
        expectAll(policy, world,
                  {
                      {make("/Applications/New.app"), std::nullopt},  // need not exist
                      {make("/Applications/Tools/New.app"), std::nullopt},
                      {make("/Users/u/A.app"), std::nullopt},
                      {make("/private/var/folders/xy/T/A.app"), std::nullopt},
                      {make("/A.app"), kLocation + "/A.app"},
                      {make("/Users/u/Other/A.app"), kLocation + "/Users/u/Other/A.app"},
                      {make("/Applications/../etc/A.app"), kLocation + "/Applications/../etc/A.app"},
                      {make("/Applications/A"), kLocation + "/Applications/A"},
                      {make("/ApplicationsX/A.app"), kLocation + "/ApplicationsX/A.app"},
                  });
    }
}

TEST(HelperPolicy, HomeAndRootEdges) {
    World world;
    world.owners["/home2"] = 501;
    // An empty home: every absolute directory passes the home test; ownership decides.
    expectAll(world.policy(""), world,
              {
                  {PrivOp::chown("/tmp/A.app"), std::nullopt},
                  {PrivOp::chown("/etc/A.app"), kLocation + "/etc/A.app"},
              });
    // The home covers itself and what lies below it, not a sibling sharing its prefix.
    world.owners["/Users/uX"] = 501;
    expectAll(world.policy(), world, {{PrivOp::chown("/Users/uX/A.app"), kLocation + "/Users/uX/A.app"}});
    // No owner known for a parent inside the home: refused.
    expectAll(world.policy(), world,
              {{PrivOp::touch("/Users/u/Gone/A.app"), kLocation + "/Users/u/Gone/A.app"}});
    // Several roots, taken in order; the inside rule spans roots.
    HelperPolicy two = world.policy();
    two.applicationsRoots = {"/Applications", "/opt/Apps"};
    expectAll(two, world,
              {
                  {PrivOp::chown("/opt/Apps/A.app"), std::nullopt},
                  {PrivOp::move("/opt/Apps/A.app", "/Applications/A.app"),
                   kInside + "/opt/Apps/A.app" + kArrow + "/Applications/A.app"},
              });
}

// Changed from a comparison under canonical equivalence: the kernel compares bytes, so
// only bytes may decide. "/" followed by a combining mark is still a separator, and a
// NUL would make the checked text differ from the path the kernel sees.
TEST(HelperPolicy, BytesDecideAndNulIsNeverClean) {
    const World world;
    const auto policy = world.policy();
    const std::string combining = "\xCC\x81";  // U+0301 COMBINING ACUTE ACCENT
    const std::string sneaky = "/Applications/../" + combining + "X.app";
    const std::string nul = std::string("/Applications/A.app\0/../../etc/B.app", 36);
    expectAll(policy, world,
              {
                  {PrivOp::move(sneaky, "/Users/u/X.app"), kNotBundle + sneaky + kArrow + "/Users/u/X.app"},
                  {PrivOp::chown(sneaky), kLocation + sneaky},
                  {PrivOp::move(nul, "/Users/u/X.app"), kNotBundle + nul + kArrow + "/Users/u/X.app"},
                  {PrivOp::move("/Users/u/X.app", nul), kNotBundle + "/Users/u/X.app" + kArrow + nul},
                  {PrivOp::touch(nul), kLocation + nul},
                  // "/Applications" + U+0301 is another directory, not the root.
                  {PrivOp::chown("/Applications" + combining + "/A.app"),
                   kLocation + "/Applications" + combining + "/A.app"},
                  // A decomposed spelling of an existing target is a different, absent name.
                  {PrivOp::move("/Users/u/A.app", "/Applications/Old.app" + combining),
                   kNotBundle + "/Users/u/A.app" + kArrow + "/Applications/Old.app" + combining},
              });
    EXPECT_FALSE(HelperPolicy::owner(nul).has_value());
    EXPECT_FALSE(HelperPolicy::existsAtPath(std::string("/\0", 2)));
}

// The real file system: links are not followed by owner/isSymlink, and the default
// existence test follows a final link.
class PolicyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/policy-test-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, ::mkdir((dir / "Applications").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir / "Applications/Real.app").c_str(), 0755));
        ASSERT_EQ(
            0, ::symlink((dir / "Applications/Real.app").c_str(), (dir / "Applications/Link.app").c_str()));
        ASSERT_EQ(0, ::symlink((dir / "nowhere").c_str(), (dir / "Applications/Dangling.app").c_str()));
        std::FILE* f = std::fopen((dir / "file").c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
        ASSERT_EQ(0, ::lchown((dir / "Applications/Link.app").c_str(), 4242, 4242));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(PolicyFixture, OwnerAndLinkTestsDoNotFollowLinks) {
    const auto p = [this](const char* rel) { return (dir / rel).string(); };
    EXPECT_EQ(std::optional<uint32_t>(::geteuid()), HelperPolicy::owner(p("file")));
    EXPECT_EQ(std::optional<uint32_t>(4242), HelperPolicy::owner(p("Applications/Link.app")));
    EXPECT_EQ(std::nullopt, HelperPolicy::owner(p("missing")));
    const struct {
        const char* path;
        bool link;
        bool exists;
    } rows[] = {
        {"file", false, true},
        {"Applications/Real.app", false, true},
        {"Applications/Link.app", true, true},
        {"Applications/Dangling.app", true, false},
        {"missing", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.link, HelperPolicy::isSymlink(p(r.path))) << r.path;
        EXPECT_EQ(r.exists, HelperPolicy::existsAtPath(p(r.path))) << r.path;
    }
}

TEST_F(PolicyFixture, DefaultCheckSeesLinksAndTargets) {
    const std::string apps = (dir / "Applications").string();
    HelperPolicy policy{(dir / "home").string(), ::geteuid(), {apps}};
    const std::string home = (dir / "home").string();
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    expectAll(policy, World{},
              {
                  {PrivOp::move(apps + "/Link.app", home + "/Link.app"), kSymlink + apps + "/Link.app"},
                  {PrivOp::chown(apps + "/Link.app"), kLocation + apps + "/Link.app"},
                  {PrivOp::touch(apps + "/Dangling.app"), kLocation + apps + "/Dangling.app"},
              });
    // The default existence test: a link to an existing item is a target; a dangling one is not.
    EXPECT_EQ(kTargetExists + apps + "/Link.app",
              policy.check(PrivOp::move(home + "/N.app", apps + "/Link.app")));
    EXPECT_EQ(kTargetExists + apps + "/Real.app",
              policy.check(PrivOp::move(home + "/N.app", apps + "/Real.app")));
    EXPECT_EQ(std::nullopt, policy.check(PrivOp::move(home + "/N.app", apps + "/Dangling.app")));
    // A source that does not exist passes the link test; later rules decide.
    EXPECT_EQ(std::nullopt, policy.check(PrivOp::move(home + "/Missing.app", apps + "/M.app")));
}

}  // namespace
}  // namespace HelperShared
