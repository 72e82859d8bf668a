// Moves on one file system, touch, and the resolution of paths without links.
#include "Platform/FileOps.h"
#include "Platform/Testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace TestSupport;
using Platform::OperationError;

// Both ways of resolving a path without links: openat2, and the walk used without it.
class Resolution : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { Platform::testing::useComponentWalk(GetParam()); }
    void TearDown() override { Platform::testing::useComponentWalk(false); }
    Scratch scratch;
};

INSTANTIATE_TEST_SUITE_P(Ways, Resolution, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& way) {
                             return way.param ? "ComponentWalk" : "Openat2";
                         });

TEST_P(Resolution, MoveRenamesTheSameInodeAndNeverReplaces) {
    makeDir(scratch / "from");
    makeDir(scratch / "to");
    makeDir(scratch / "from/A.app");
    writeFile(scratch / "from/A.app/f", "x");
    const ino_t inode = lstatOf(scratch / "from/A.app").st_ino;
    Platform::move(scratch / "from/A.app", scratch / "to/A.app", allow);
    EXPECT_FALSE(exists(scratch / "from/A.app"));
    EXPECT_EQ(inode, lstatOf(scratch / "to/A.app").st_ino);

    makeDir(scratch / "from/A.app");
    EXPECT_EQ("mv " + (scratch / "from/A.app") + " → " + (scratch / "to/A.app") + ": File exists",
              failureOf([&] { Platform::move(scratch / "from/A.app", scratch / "to/A.app", allow); }));
    EXPECT_TRUE(exists(scratch / "to/A.app/f"));
    EXPECT_EQ(
        "mv " + (scratch / "from/B.app") + " → " + (scratch / "to/B.app") + ": No such file or directory",
        failureOf([&] { Platform::move(scratch / "from/B.app", scratch / "to/B.app", allow); }));
}

TEST_P(Resolution, ALinkAnywhereFailsTheOperationAndChangesNothing) {
    makeDir(scratch / "real");
    makeDir(scratch / "real/A.app");
    makeDir(scratch / "to");
    ASSERT_EQ(0, ::symlink("real", (scratch / "link").c_str()));
    ASSERT_EQ(0, ::symlink((scratch / "real/A.app").c_str(), (scratch / "real/L.app").c_str()));
    const Manifest before = manifest(scratch.path());
    const std::string through = scratch / "link/A.app";
    const std::string loop =
        ": a symbolic link in the path of " + through + ": Too many levels of symbolic links";
    EXPECT_EQ("mv " + through + " → " + (scratch / "to/A.app") + loop,
              failureOf([&] { Platform::move(through, scratch / "to/A.app", allow); }));
    EXPECT_EQ("mv " + (scratch / "to/A.app") + " → " + through + ": a symbolic link in the path of " +
                  through + ": Too many levels of symbolic links",
              failureOf([&] { Platform::move(scratch / "to/A.app", through, allow); }));
    EXPECT_EQ("touch " + through + loop, failureOf([&] { Platform::touch(through, allow); }));
    EXPECT_EQ("chown " + through + ": Operation not permitted",
              failureOf([&] { Platform::chownTree(through, kUser, kUserGroup, allow); }));
    // The operand itself a link: moved, touched or re-owned, never followed.
    EXPECT_EQ("mv " + (scratch / "real/L.app") + " → " + (scratch / "to/L.app") +
                  ": the source is a symbolic link: Too many levels of symbolic links",
              failureOf([&] { Platform::move(scratch / "real/L.app", scratch / "to/L.app", allow); }));
    EXPECT_EQ("touch " + (scratch / "real/L.app") + ": a symbolic link: Too many levels of symbolic links",
              failureOf([&] { Platform::touch(scratch / "real/L.app", allow); }));
    EXPECT_EQ("chown " + (scratch / "real/L.app") + ": Operation not permitted",
              failureOf([&] { Platform::chownTree(scratch / "real/L.app", kUser, kUserGroup, allow); }));
    EXPECT_EQ(before, manifest(scratch.path()));
}

TEST(PinnedParents, RecheckSeesThePinnedDirectoriesAndItsRefusalIsTheMessage) {
    Scratch scratch;
    makeDir(scratch / "home", 0755, kUser, kUserGroup);
    makeDir(scratch / "home/A.app");
    makeDir(scratch / "apps");
    makeDir(scratch / "apps/Old.app");
    ASSERT_EQ(0, ::symlink("Old.app", (scratch / "apps/Link.app").c_str()));
    ASSERT_EQ(0, ::symlink("Gone.app", (scratch / "apps/Dangling.app").c_str()));
    bool asked = false;
    const Platform::Recheck recheck =
        [&](const Platform::PinnedParents& pinned) -> std::optional<std::string> {
        asked = true;
        EXPECT_EQ(std::optional<uint32_t>(kUser), pinned.ownerOf(scratch / "home"));
        EXPECT_EQ(std::optional<uint32_t>(0), pinned.ownerOf(scratch / "apps"));
        EXPECT_EQ(std::nullopt, pinned.ownerOf(scratch.path()));
        EXPECT_FALSE(pinned.exists(scratch / "apps/A.app"));
        EXPECT_TRUE(pinned.exists(scratch / "apps/Old.app"));
        EXPECT_TRUE(pinned.exists(scratch / "apps/Link.app"));       // a final link is followed
        EXPECT_FALSE(pinned.exists(scratch / "apps/Dangling.app"));  // so a dangling one is absent
        EXPECT_FALSE(pinned.exists(scratch / "elsewhere/A.app"));
        // The operands themselves, as opened: the source is root's, the destination absent.
        EXPECT_EQ(std::optional<uint32_t>(0), pinned.ownerOf(scratch / "home/A.app"));
        EXPECT_FALSE(pinned.isSymlink(scratch / "home/A.app"));
        EXPECT_GE(pinned.itemFd(scratch / "home/A.app"), 0);
        EXPECT_EQ(-1, pinned.itemFd(scratch / "apps/A.app"));
        struct stat st;
        EXPECT_EQ(ENOENT, pinned.itemStat(scratch / "apps/A.app", st));
        EXPECT_EQ(0, pinned.itemStat(scratch / "home/A.app", st));
        EXPECT_EQ(lstatOf(scratch / "home/A.app").st_ino, st.st_ino);
        return "refused on the descriptors";
    };
    EXPECT_EQ("refused on the descriptors",
              failureOf([&] { Platform::move(scratch / "home/A.app", scratch / "apps/A.app", recheck); }));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(exists(scratch / "home/A.app"));
    EXPECT_FALSE(exists(scratch / "apps/A.app"));
}

TEST(Touch, SetsOnlyTheModificationTimeOfTheItemItself) {
    Scratch scratch;
    makeDir(scratch / "apps");
    makeDir(scratch / "apps/A.app", 0000);
    writeFile(scratch / "apps/F.app", "", 0000);
    for (const std::string name : {"A.app", "F.app"}) {
        const std::string path = scratch / ("apps/" + name);
        const timespec old[2] = {{1000, 1}, {2000, 2}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), old, 0));
        const time_t before = ::time(nullptr);
        Platform::touch(path, allow);
        const struct stat st = lstatOf(path);
        EXPECT_EQ(1000, st.st_atim.tv_sec) << name;
        EXPECT_EQ(1, st.st_atim.tv_nsec) << name;
        EXPECT_GE(st.st_mtim.tv_sec, before) << name;
    }
    EXPECT_EQ("touch " + (scratch / "apps/B.app") + ": No such file or directory",
              failureOf([&] { Platform::touch(scratch / "apps/B.app", allow); }));
}

// The source's owner swaps the source for a link to a root-owned tree between the check and
// the rename: the destination must never keep a link, and the other tree is never moved.
TEST(Move, ASourceSwappedForALinkDuringTheMoveNeverArrives) {
    Scratch scratch;
    makeDir(scratch / "canary");
    makeDir(scratch / "canary/A.app");
    writeFile(scratch / "canary/A.app/secret", "root's");
    makeDir(scratch / "home", 0755, kUser, kUserGroup);
    makeDir(scratch / "home/A.app", 0755, kUser, kUserGroup);
    makeDir(scratch / "apps");
    const Manifest canary = manifest(scratch / "canary");
    const std::string source = scratch / "home/A.app";
    const std::string decoy = scratch / "home/decoy";
    // The user's link to the canary, which the attacker swaps with the source all the time.
    auto plantLink = [&](const std::string& at) {
        ASSERT_EQ(0, ::symlink((scratch / "canary/A.app").c_str(), at.c_str())) << at;
        ASSERT_EQ(0, ::lchown(at.c_str(), kUser, kUserGroup)) << at;
    };
    plantLink(decoy);
    Child attacker(kUser, kUserGroup, [&] {
        while (true) ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
    });
    int moved = 0;
    int refused = 0;
    const std::string arrived = scratch / "apps/A.app";
    // At least 3,000 rounds, and more on a busy machine until the attack was met both ways.
    for (int i = 0; i < 3000 || ((moved == 0 || refused == 0) && i < 30000); ++i) {
        try {
            Platform::move(source, arrived, allow);
            ++moved;
        } catch (const OperationError&) {
            ++refused;
        }
        // A link that a move brought along is removed, and the attacker's exchanges then fail:
        // it is planted again at the name left free, so that the attack goes on.
        if (!exists(arrived) && !(exists(source) && exists(decoy)))
            plantLink(exists(source) ? decoy : source);
        if (!exists(arrived)) continue;
        ASSERT_FALSE(S_ISLNK(lstatOf(arrived).st_mode)) << "a link arrived in the destination";
        // While the directory is away the attacker's exchanges fail, so one name is free.
        if (::renameat2(AT_FDCWD, arrived.c_str(), AT_FDCWD, source.c_str(), RENAME_NOREPLACE) != 0) {
            ASSERT_EQ(0, ::renameat2(AT_FDCWD, arrived.c_str(), AT_FDCWD, decoy.c_str(), RENAME_NOREPLACE));
        }
    }
    attacker.stop();
    EXPECT_EQ(canary, manifest(scratch / "canary"));
    EXPECT_GT(moved, 0) << "the attack never let a move through";
    EXPECT_GT(refused, 0) << "the race was never met";
}

}  // namespace
