// Bundles in the applications folder are re-owned or moved out only by their owner: decided
// before the batch runs, and again, when each operation runs, on the items it opened.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "Platform/Testing.h"
#include "ServiceFixture.h"

namespace HelperTest {
namespace {

using namespace TestSupport;

const std::string kLocation = "位置不在允许范围：";

Reply refused(std::string message) { return {false, std::move(message)}; }

class OwnershipTest : public ServiceFixture {};

// An earlier operation of the batch brings a root-owned bundle from the user's own folder
// into the applications folder (allowed: the folder is the user's). A later operation on
// that path was allowed before the batch ran, since nothing was there; when it runs, the
// re-check finds root's bundle on the descriptor and refuses it.
TEST_F(OwnershipTest, TheRecheckJudgesTheOwnerOfWhatIsThereWhenItRuns) {
    const std::string from = home() + "/Stuff/R.app";
    const std::string to = apps() + "/R.app";
    const std::string trash = home() + "/.Trash/R.app";
    makeDir(home() + "/Stuff", 0755, kUser, kUserGroup);
    makeDir(home() + "/.Trash", 0700, kUser, kUserGroup);
    const struct {
        const char* name;
        std::vector<std::string> then;
        Reply expected;
    } rows[] = {
        {"chown", {"chown", to}, refused(kLocation + to)},
        {"move out", {"move", to, trash}, refused(kLocation + to + " → " + trash)},
        {"touch (not held to the owner)", {"touch", to}, kSuccess()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle(from, 0, 0);
        writeFile(from + "/Contents/Secret", "root's", 0600);
        Manifest before = manifest(from);
        EXPECT_EQ(row.expected, run({{"move", from, to}, row.then}));
        Manifest after = manifest(to);
        if (row.expected.success) {  // the touch changed the time of the bundle itself only
            before.erase(".");
            after.erase(".");
        }
        EXPECT_EQ(before, after);
        EXPECT_FALSE(exists(trash));
        ASSERT_EQ(0, std::system(("rm -rf " + to).c_str()));
    }
}

// In a folder of the user's below the applications folder, the user swaps root's bundle in
// for their own at the moment the operation has checked its item and is about to act on it.
// A chown re-owns the item it checked, the user's own. A move finds that what arrived is not
// what was checked: it goes back, the move fails, and root's bundle never stays in the
// user's folder.
TEST_F(OwnershipTest, RootsBundleSwappedInRightAfterTheCheckIsNeverHandedOver) {
    using Platform::testing::Moment;
    const std::string tools = apps() + "/Tools";
    makeDir(tools, 0755, kUser, kUserGroup);
    const std::string mine = tools + "/Mine.app";
    const std::string roots = tools + "/Root.app";
    const std::string out = home() + "/Mine.app";
    const struct {
        Moment moment;
        std::vector<std::string> op;
        Reply expected;
        gid_t usersGroup;  // of the user's bundle afterwards
    } rows[] = {
        {Moment::afterRecheck, {"chown", mine}, kSuccess(), kUserGroup},
        {Moment::afterRecheck,
         {"move", mine, out},
         refused("mv " + mine + " → " + out +
                 ": the item was replaced while it was being moved: Resource temporarily unavailable"),
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.op[0]);
        makeBundle(mine, kUser, 0);
        makeBundle(roots, 0, 0);
        writeFile(roots + "/Contents/root", "root's", 0600);
        const Manifest rootsBefore = manifest(roots);
        bool swapped = false;
        Platform::testing::setHook([&](Moment moment, std::string_view) {
            if (moment != row.moment || swapped) return;
            swapped = true;
            ASSERT_EQ(0, ::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, roots.c_str(), RENAME_EXCHANGE));
        });
        const Reply reply = run({{row.op}});
        Platform::testing::setHook({});
        EXPECT_TRUE(swapped);
        EXPECT_EQ(row.expected, reply);
        EXPECT_FALSE(exists(out));
        // The names stay swapped, as the user left them; root's bundle is untouched, and only
        // the user's own was re-owned.
        EXPECT_EQ(rootsBefore, manifest(mine));
        EXPECT_EQ(row.usersGroup, lstatOf(roots + "/Contents/Info.plist").st_gid);
        ASSERT_EQ(0, std::system(("rm -rf " + mine + " " + roots).c_str()));
    }
}

// The user swaps the names of their own bundle and root's, in a folder of theirs below the
// applications folder, while asking again and again to re-own or move out their own: the
// owner is judged on the very item that is then re-owned or moved, so root's bundle never
// changes hands and never leaves.
TEST_F(OwnershipTest, SwappingInRootsBundleAfterTheCheckNeverHandsItOver) {
    const std::string tools = apps() + "/Tools";
    makeDir(tools, 0755, kUser, kUserGroup);
    const std::string mine = tools + "/Mine.app";
    const std::string roots = tools + "/Root.app";
    makeBundle(mine);
    writeFile(mine + "/Contents/mine", "the user's", 0644, kUser, kUserGroup);
    makeBundle(roots, 0, 0);
    writeFile(roots + "/Contents/root", "root's", 0600);
    const Manifest rootsBefore = manifest(roots);
    const std::string out = home() + "/Mine.app";

    Child attacker(kUser, kUserGroup, [&] {
        while (true) ::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, roots.c_str(), RENAME_EXCHANGE);
    });
    Helper::Service service(policy(), gid_);
    int succeeded = 0;
    int refusedCount = 0;
    // Where root's bundle is now: it is the one holding Contents/root.
    const auto rootsNow = [&]() -> std::string {
        for (const std::string& path : {mine, roots, out}) {
            if (exists(path + "/Contents/root")) return path;
        }
        return "";
    };
    // At least 30,000 rounds (a fraction of a second), and more on a busy machine until the
    // attack was met both ways.
    for (int i = 0; i < 30000 || ((succeeded == 0 || refusedCount == 0) && i < 300000); ++i) {
        const bool chown = i % 2 == 0;
        const Reply reply = chown ? run(service, {{"chown", mine}}) : run(service, {{"move", mine, out}});
        (reply.success ? succeeded : refusedCount)++;
        if (!chown && exists(out)) {
            ASSERT_NE(out, rootsNow()) << "root's bundle was moved out";
            // Put the user's bundle back; while it is away the swaps fail, so its name is free.
            if (::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, mine.c_str(), RENAME_NOREPLACE) != 0) {
                ASSERT_EQ(0, ::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, roots.c_str(), RENAME_NOREPLACE));
            }
        }
    }
    attacker.stop();
    const std::string now = rootsNow();
    ASSERT_NE("", now);
    EXPECT_NE(out, now);
    EXPECT_EQ(rootsBefore, manifest(now)) << "root's bundle changed";
    EXPECT_GT(succeeded, 0) << "the attack never let an operation through";
    EXPECT_GT(refusedCount, 0) << "the race was never met";
}

}  // namespace
}  // namespace HelperTest
