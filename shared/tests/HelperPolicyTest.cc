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

// The refusal prefixes and the separator are part of the interface: their bytes are written
// out here, so that no edit of the messages in the code can pass unnoticed.
const std::string kLocation =  // 位置不在允许范围：
    "\xE4\xBD\x8D"
    "\xE7\xBD\xAE"
    "\xE4\xB8\x8D"
    "\xE5\x9C\xA8"
    "\xE5\x85\x81"
    "\xE8\xAE\xB8"
    "\xE8\x8C\x83"
    "\xE5\x9B\xB4"
    "\xEF\xBC\x9A";
const std::string kNotBundle =  // 只能挪 .app：
    "\xE5\x8F\xAA"
    "\xE8\x83\xBD"
    "\xE6\x8C\xAA"
    " .app"
    "\xEF\xBC\x9A";
const std::string kSymlink =  // 不挪符号链接：
    "\xE4\xB8\x8D"
    "\xE6\x8C\xAA"
    "\xE7\xAC\xA6"
    "\xE5\x8F\xB7"
    "\xE9\x93\xBE"
    "\xE6\x8E\xA5"
    "\xEF\xBC\x9A";
const std::string kTargetExists =  // 目标已存在：
    "\xE7\x9B\xAE"
    "\xE6\xA0\x87"
    "\xE5\xB7\xB2"
    "\xE5\xAD\x98"
    "\xE5\x9C\xA8"
    "\xEF\xBC\x9A";
const std::string kInside =  // 不在「应用程序」内部搬动：
    "\xE4\xB8\x8D"
    "\xE5\x9C\xA8"
    "\xE3\x80\x8C"
    "\xE5\xBA\x94"
    "\xE7\x94\xA8"
    "\xE7\xA8\x8B"
    "\xE5\xBA\x8F"
    "\xE3\x80\x8D"
    "\xE5\x86\x85"
    "\xE9\x83\xA8"
    "\xE6\x90\xAC"
    "\xE5\x8A\xA8"
    "\xEF\xBC\x9A";
const std::string kArrow = " \xE2\x86\x92 ";  // " → "

// A policy for user 501 at /Users/u whose owner lookup, link test and existence test read
// from tables, so the rules are tested without touching the file system.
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
    std::set<std::string> links;

    HelperPolicy policy(std::string home = "/Users/u") const {
        return HelperPolicy{std::move(home),
                            501,
                            {"/Applications"},
                            [this](const std::string& p) {
                                const auto it = owners.find(p);
                                return it == owners.end() ? std::nullopt
                                                          : std::optional<uint32_t>(it->second);
                            },
                            [this](const std::string& p) { return links.count(p) > 0; }};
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

// The link rule comes after the bundle rule and before every other: a linked source is
// refused as a link even where the destination is disallowed, exists, or lies inside too.
// Only the source is asked.
TEST(HelperPolicy, LinkRuleInOrder) {
    World world;
    world.links = {"/Users/u/L.app", "/Users/u/Other/L.app", "/Applications/L.app", "/Users/u/.Trash/L.app"};
    const auto policy = world.policy();
    expectAll(
        policy, world,
        {
            {PrivOp::move("/Users/u/L.app", "/Users/u/L"),
             kNotBundle + "/Users/u/L.app" + kArrow + "/Users/u/L"},
            {PrivOp::move("/Users/u/L.app", "/etc/L.app"), kSymlink + "/Users/u/L.app"},
            {PrivOp::move("/Users/u/Other/L.app", "/Applications/L2.app"), kSymlink + "/Users/u/Other/L.app"},
            {PrivOp::move("/Users/u/L.app", "/Applications/Old.app"), kSymlink + "/Users/u/L.app"},
            {PrivOp::move("/Applications/L.app", "/Applications/B.app"), kSymlink + "/Applications/L.app"},
            {PrivOp::move("/Applications/A.app", "/Users/u/.Trash/L.app"), std::nullopt},
            {PrivOp::chown("/Applications/L.app"), kLocation + "/Applications/L.app"},
            {PrivOp::touch("/Applications/L.app"), kLocation + "/Applications/L.app"},
        });
}

// A bundle in an applications root is re-owned or moved out only by its owner (the item's
// own owner, not its folder's); one that does not exist yet is allowed. A touch changes only
// a time and is not held to this.
TEST(HelperPolicy, BundlesInAnApplicationsRootKeepTheirOwners) {
    World world;
    world.owners["/Applications/Mine.app"] = 501;
    world.owners["/Applications/Root.app"] = 0;
    world.owners["/Applications/Bob.app"] = 502;
    world.owners["/Applications/Tools/Bob.app"] = 502;
    world.owners["/Users/u/Bob.app"] = 502;
    const auto policy = world.policy();
    const std::string root = "/Applications/Root.app";
    const std::string bob = "/Applications/Bob.app";
    expectAll(policy, world,
              {
                  {PrivOp::chown("/Applications/Mine.app"), std::nullopt},
                  {PrivOp::chown(root), kLocation + root},
                  {PrivOp::chown(bob), kLocation + bob},
                  {PrivOp::chown("/Applications/Tools/Bob.app"), kLocation + "/Applications/Tools/Bob.app"},
                  {PrivOp::chown("/Applications/New.app"), std::nullopt},
                  // Outside the roots the folder decides, as before.
                  {PrivOp::chown("/Users/u/Bob.app"), std::nullopt},
                  {PrivOp::move("/Applications/Mine.app", "/Users/u/.Trash/Mine.app"), std::nullopt},
                  {PrivOp::move(root, "/Users/u/Root.app"), kLocation + root + kArrow + "/Users/u/Root.app"},
                  {PrivOp::move(bob, "/Users/u/.Trash/Bob.app"),
                   kLocation + bob + kArrow + "/Users/u/.Trash/Bob.app"},
                  {PrivOp::move("/Applications/Tools/Bob.app", "/Users/u/Bob2.app"),
                   kLocation + "/Applications/Tools/Bob.app" + kArrow + "/Users/u/Bob2.app"},
                  {PrivOp::move("/Applications/Gone.app", "/Users/u/Gone.app"), std::nullopt},
                  // A location refusal, so it comes before the target and inside rules.
                  {PrivOp::move(root, "/Users/u/.Trash/Old.app"),
                   kLocation + root + kArrow + "/Users/u/.Trash/Old.app"},
                  {PrivOp::move(bob, "/Applications/Bob2.app"),
                   kLocation + bob + kArrow + "/Applications/Bob2.app"},
                  // Into a root the destination's owner is not asked; out of the home its rules decide.
                  {PrivOp::move("/Users/u/Bob.app", "/Applications/Bob2.app"), std::nullopt},
                  {PrivOp::touch(root), std::nullopt},
                  {PrivOp::touch(bob), std::nullopt},
              });
}

// Each refusal says which rule and which of the paths: what a client tells its user.
TEST(HelperPolicy, RefusalsNameTheRuleAndThePathAtFault) {
    World world;
    world.owners["/Applications/Bob.app"] = 502;
    world.links = {"/Users/u/L.app"};
    const auto policy = world.policy();
    using Reason = HelperPolicy::Refusal::Reason;
    const struct {
        PrivOp op;
        Reason reason;
        std::string operand;
    } rows[] = {
        {PrivOp::move("New.app", "/Applications/New.app"), Reason::NotAbsolute, "New.app"},
        {PrivOp::move("/Users/u/New.app", "/Applications"), Reason::NotBundleName, "/Applications"},
        {PrivOp::move("/Users/u/New.app/", "/Applications/New.app"), Reason::OddComponent,
         "/Users/u/New.app/"},
        {PrivOp::move("/Users/u/L.app", "/Applications/L.app"), Reason::Symlink, "/Users/u/L.app"},
        {PrivOp::move("/etc/A.app", "/Applications/A.app"), Reason::OutsidePlaces, "/etc/A.app"},
        {PrivOp::move("/Users/u/A.app", "/Users/u/Other/A.app"), Reason::FolderNotYours,
         "/Users/u/Other/A.app"},
        {PrivOp::move("/Applications/Bob.app", "/Users/u/Bob.app"), Reason::BundleNotYours,
         "/Applications/Bob.app"},
        {PrivOp::move("/Users/u/A.app", "/Applications/Bob.app/X.app"), Reason::InsideBundle,
         "/Applications/Bob.app/X.app"},
        {PrivOp::move("/Users/u/A.app", "/Applications/Old.app"), Reason::TargetExists,
         "/Applications/Old.app"},
        {PrivOp::move("/Applications/A.app", "/Applications/B.app"), Reason::WithinApplications,
         "/Applications/B.app"},
        {PrivOp::chown("/Applications/Bob.app"), Reason::BundleNotYours, "/Applications/Bob.app"},
        {PrivOp::touch("/Applications/Many.app/"), Reason::OddComponent, "/Applications/Many.app/"},
        {PrivOp::touch("/Users/u/Missing/A.app"), Reason::FolderNotYours, "/Users/u/Missing/A.app"},
    };
    for (const auto& row : rows) {
        const std::optional<HelperPolicy::Refusal> refusal = policy.judge(row.op, world.exists());
        ASSERT_TRUE(refusal.has_value()) << ::testing::PrintToString(row.op.wire());
        EXPECT_EQ(row.reason, refusal->reason) << ::testing::PrintToString(row.op.wire());
        EXPECT_EQ(row.operand, refusal->operand) << ::testing::PrintToString(row.op.wire());
        EXPECT_EQ(policy.check(row.op, world.exists()), refusal->message);
    }
}

// Nothing is planted inside a bundle below an applications root, not even the user's own:
// no component between the root and the last one may end in ".app".
TEST(HelperPolicy, NothingIsPlantedInsideABundle) {
    World world;
    world.owners["/Applications/Mine.app"] = 501;
    world.owners["/Applications/Mine.app/Contents/X.app"] = 501;
    world.owners["/Users/u/Stuff.app"] = 501;
    const auto policy = world.policy();
    const std::string evil = "/Applications/Root.app/Contents/PlugIns/Evil.app";
    for (auto make : {&PrivOp::chown, &PrivOp::touch}) {
        expectAll(policy, world,
                  {
                      {make(evil), kLocation + evil},
                      {make("/Applications/Mine.app/Contents/X.app"),
                       kLocation + "/Applications/Mine.app/Contents/X.app"},
                      {make("/Applications/Tools.app/X.app"), kLocation + "/Applications/Tools.app/X.app"},
                      {make("/Applications/.app/X.app"), kLocation + "/Applications/.app/X.app"},
                      {make("/Applications/Utilities/X.app"), std::nullopt},
                      {make("/Applications/X.app.d/Y.app"), std::nullopt},
                      {make("/Applications/X.APP/Y.app"), std::nullopt},
                  });
    }
    expectAll(policy, world,
              {
                  {PrivOp::move("/Users/u/Evil.app", evil), kLocation + "/Users/u/Evil.app" + kArrow + evil},
                  {PrivOp::move("/Users/u/Evil.app", "/Applications/Utilities/Evil.app"), std::nullopt},
                  // Taking one's own item out of a bundle, or nesting bundles at home, is not planting.
                  {PrivOp::move("/Applications/Mine.app/Contents/X.app", "/Users/u/X.app"), std::nullopt},
                  {PrivOp::move("/Applications/Mine.app", "/Users/u/Stuff.app/Mine.app"), std::nullopt},
              });
    // Only components strictly between the root and the last count: a root may end in ".app".
    HelperPolicy odd = world.policy();
    odd.applicationsRoots = {"/opt/Apps.app"};
    expectAll(odd, world,
              {
                  {PrivOp::touch("/opt/Apps.app/X.app"), std::nullopt},
                  {PrivOp::touch("/opt/Apps.app/Y.app/X.app"), kLocation + "/opt/Apps.app/Y.app/X.app"},
              });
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
    // The default owner lookup of a bundle in the root: Real.app is root's, Link.app (a link
    // owned by 4242) is refused as a link, a missing bundle is allowed.
    HelperPolicy other{apps, 4242, {apps}};
    EXPECT_EQ(kLocation + apps + "/Real.app", other.check(PrivOp::chown(apps + "/Real.app")));
    EXPECT_EQ(kLocation + apps + "/Link.app", other.check(PrivOp::chown(apps + "/Link.app")));
    EXPECT_EQ(std::nullopt, other.check(PrivOp::chown(apps + "/New.app")));
    ASSERT_EQ(0, ::chown((dir / "Applications/Real.app").c_str(), 4242, 4242));
    EXPECT_EQ(std::nullopt, other.check(PrivOp::chown(apps + "/Real.app")));
}

}  // namespace
}  // namespace HelperShared
