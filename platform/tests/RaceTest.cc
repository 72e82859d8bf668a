// Swaps made at the exact moment between a check and the action it guards, through the file
// layer's test hook: each safety check meets the change it exists for, every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "Platform/FileOps.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;
using Platform::testing::Moment;

// Runs `change` once, the first time the operation reaches `moment` (for `name`, if given).
class AtMoment {
public:
    AtMoment(Moment moment, std::function<void()> change, std::string name = {}) {
        Platform::testing::setHook([this, moment, change = std::move(change), name = std::move(name)](
                                       Moment now, std::string_view at) {
            if (now != moment || fired || (!name.empty() && at != name)) return;
            fired = true;
            change();
        });
    }
    ~AtMoment() { Platform::testing::setHook({}); }
    AtMoment(const AtMoment&) = delete;
    AtMoment& operator=(const AtMoment&) = delete;
    bool fired = false;
};

void swapNames(const std::string& a, const std::string& b) {
    ASSERT_EQ(0, ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE)) << a << " " << b;
}

class Race : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(scratch / "apps");                           // only root may change it
        makeDir(scratch / "home", 0755, kUser, kUserGroup);  // the user's
        makeDir(scratch / "canary");
        makeDir(scratch / "canary/A.app");
        writeFile(scratch / "canary/A.app/secret", "root's", 0600);
        // A directory of root's in the user's folder, which the user can rename but not change.
        makeDir(scratch / "home/foreign");
        writeFile(scratch / "home/foreign/inside", "root's", 0600);
        ASSERT_EQ(0, ::symlink((scratch / "canary/A.app").c_str(), (scratch / "home/link").c_str()));
        ASSERT_EQ(0, ::lchown((scratch / "home/link").c_str(), kUser, kUserGroup));
        canary = manifest(scratch / "canary");
        foreign = manifest(scratch / "home/foreign");
    }
    void TearDown() override { EXPECT_EQ(canary, manifest(scratch / "canary")); }
    std::string home(const std::string& name) const { return scratch / ("home/" + name); }
    Scratch scratch;
    Manifest canary;
    Manifest foreign;
};

// Out of a directory the user cannot change into their own: right after the rename, the user
// swaps what arrived for a link or for a directory of root's. The move fails, nothing the user
// put anywhere reaches the source directory, and their item stays where they put it.
TEST_F(Race, WhatTheDestinationsOwnerSwapsInAfterTheRenameNeverReachesTheSource) {
    for (const char* swapped : {"link", "foreign"}) {
        makeDir(scratch / "apps/Root.app");
        writeFile(scratch / "apps/Root.app/bin", "the bundle");
        const ino_t bundle = lstatOf(scratch / "apps/Root.app").st_ino;
        const ino_t theirs = lstatOf(home(swapped)).st_ino;
        const std::string arrived = scratch / "home/Root.app";
        std::string failure;
        {
            AtMoment at(Moment::afterRename, [&] { swapNames(arrived, home(swapped)); });
            failure = failureOf([&] { Platform::move(scratch / "apps/Root.app", arrived, allow); });
            EXPECT_TRUE(at.fired);
        }
        EXPECT_EQ("mv " + (scratch / "apps/Root.app") + " → " + arrived +
                      ": the item was replaced while it was being moved: Resource temporarily unavailable",
                  failure)
            << swapped;
        EXPECT_TRUE(entriesOf(scratch / "apps").empty()) << swapped;
        EXPECT_EQ(theirs, lstatOf(arrived).st_ino) << swapped;
        EXPECT_EQ(bundle, lstatOf(home(swapped)).st_ino) << swapped;
        // Put things back for the next round.
        swapNames(arrived, home(swapped));
        ASSERT_EQ(0, ::rename(arrived.c_str(), (scratch / "apps/Old.app").c_str()));
        ASSERT_EQ(0, std::system(("rm -rf " + (scratch / "apps/Old.app")).c_str()));
    }
    EXPECT_EQ(foreign, manifest(scratch / "home/foreign"));
}

// Into a directory the user cannot change: just before the rename, the user swaps the source
// for a link or a directory of root's. What arrived is taken out again (a link removed, a
// directory back to the source's name) and the move fails.
TEST_F(Race, WhatTheSourcesOwnerSwapsInBeforeTheRenameDoesNotStay) {
    struct Case {
        const char* swapped;
        bool backAtTheSource;
    };
    for (const Case& c : {Case{"link", false}, Case{"foreign", true}}) {
        const std::string source = scratch / "home/A.app";
        makeDir(source, 0755, kUser, kUserGroup);
        const ino_t bundle = lstatOf(source).st_ino;
        const ino_t theirs = lstatOf(home(c.swapped)).st_ino;
        std::string failure;
        {
            AtMoment at(Moment::beforeRename, [&] { swapNames(source, home(c.swapped)); });
            failure = failureOf([&] { Platform::move(source, scratch / "apps/A.app", allow); });
            EXPECT_TRUE(at.fired);
        }
        EXPECT_NE("", failure) << c.swapped;
        EXPECT_TRUE(entriesOf(scratch / "apps").empty()) << c.swapped;
        EXPECT_EQ(bundle, lstatOf(home(c.swapped)).st_ino) << c.swapped;
        EXPECT_EQ(c.backAtTheSource, exists(source)) << c.swapped;
        if (c.backAtTheSource) {
            EXPECT_EQ(theirs, lstatOf(source).st_ino);
            swapNames(source, home(c.swapped));
        } else {
            ASSERT_EQ(0, ::rename((home(c.swapped)).c_str(), source.c_str()));
            ASSERT_EQ(0, ::symlink((scratch / "canary/A.app").c_str(), (scratch / "home/link").c_str()));
        }
        ASSERT_EQ(0, ::rmdir(source.c_str()));
    }
    EXPECT_EQ(foreign, manifest(scratch / "home/foreign"));
}

// Across file systems: the user swaps the source for a directory of root's just before the
// copy opens it. That directory is neither copied nor removed.
TEST_F(Race, ASourceSwappedJustBeforeTheCopyIsNeitherCopiedNorRemoved) {
    mountTmpfs(scratch / "other", "size=16m,mode=0755");
    const std::string source = scratch / "home/A.app";
    makeTree(source, 2, 3, 100, kUser, kUserGroup);
    const Manifest bundle = manifest(source);
    std::string failure;
    {
        AtMoment at(Moment::beforeCopy, [&] { swapNames(source, scratch / "home/foreign"); });
        failure = failureOf([&] { Platform::move(source, scratch / "other/A.app", allow); });
        EXPECT_TRUE(at.fired);
    }
    EXPECT_EQ("mv " + source + " → " + (scratch / "other/A.app") +
                  ": the source changed while it was being moved: Resource temporarily unavailable",
              failure);
    EXPECT_EQ(foreign, manifest(source));
    EXPECT_EQ(bundle, manifest(scratch / "home/foreign"));
    EXPECT_TRUE(entriesOf(scratch / "other").empty());
}

// The copy is published and durable. Before the source's removal (by several threads) the
// user mounts a file system over one of its directories, and once the removal has read the
// name of another directory, puts a link to root's tree in its place. The link is removed
// itself, nothing below the mount is touched, and the move says removing the source failed.
TEST_F(Race, WhatTheUserPutsInTheSourceDuringItsRemovalIsNotFollowed) {
    mountTmpfs(scratch / "other", "size=64m,mode=0755");
    const std::string source = home("A.app");
    makeTree(source, 20, 50, 10, kUser, kUserGroup);  // enough entries for helper threads
    bool mounted = false;
    bool swapped = false;
    Platform::testing::setHook([&](Moment moment, std::string_view name) {
        if (moment == Moment::beforeSourceRemoval && !mounted) {
            mounted = true;
            mountTmpfs(source + "/d7", "size=1m,mode=0755");
            writeFile(source + "/d7/mounted", "another file system's");
        }
        if (moment == Moment::removalEntry && name == "d3" && !swapped) {
            swapped = true;
            ASSERT_EQ(0, ::rename((source + "/d3").c_str(), home("moved-d3").c_str()));
            ASSERT_EQ(0, ::symlink(home("foreign").c_str(), (source + "/d3").c_str()));
        }
    });
    const std::string failure =
        failureOf([&] { Platform::move(source, scratch / "other/A.app", allow, {.copyThreads = 4}); });
    Platform::testing::setHook({});
    EXPECT_TRUE(mounted && swapped);
    EXPECT_EQ("mv " + source + " → " + (scratch / "other/A.app") +
                  ": the bundle was copied, but removing the source failed: Invalid cross-device link",
              failure);
    EXPECT_EQ(foreign, manifest(home("foreign")));
    EXPECT_EQ(std::vector<std::string>{"mounted"}, entriesOf(source + "/d7"));
    EXPECT_EQ(std::vector<std::string>{"d7"}, entriesOf(source));
    EXPECT_EQ(50u, entriesOf(home("moved-d3")).size());
    EXPECT_EQ(20u, entriesOf(scratch / "other/A.app").size());
}

// The chown walk read a directory's name; before it opens it, the user puts a link to root's
// tree there. The link is re-owned itself and root's tree is never touched.
TEST_F(Race, ADirectorySwappedForALinkBeforeTheChownWalkOpensIt) {
    const std::string a = scratch / "home/A.app";
    makeDir(a);
    makeDir(a + "/sub");
    writeFile(a + "/sub/f", "f");
    for (const unsigned threads : {1u, 4u}) {
        AtMoment at(
            Moment::chownEntry,
            [&] {
                ASSERT_EQ(0, ::rename((a + "/sub").c_str(), (scratch / "home/moved").c_str()));
                ASSERT_EQ(0, ::symlink((scratch / "canary/A.app").c_str(), (a + "/sub").c_str()));
            },
            "sub");
        Platform::chownTree(a, kUser, kUserGroup, allow, {.threads = threads, .entriesBeforeThreads = 0});
        EXPECT_TRUE(at.fired);
        EXPECT_TRUE(S_ISLNK(lstatOf(a + "/sub").st_mode));
        EXPECT_EQ(kUser, lstatOf(a + "/sub").st_uid);
        EXPECT_EQ(0u, lstatOf(scratch / "home/moved").st_uid);
        ASSERT_EQ(0, ::unlink((a + "/sub").c_str()));
        ASSERT_EQ(0, ::rename((scratch / "home/moved").c_str(), (a + "/sub").c_str()));
        ASSERT_EQ(0, std::system(("chown -R 0:0 " + a).c_str()));
    }
}

// The chown walk decided on a directory, re-owned it and handed it over to be walked by its
// path; before that walk reopens it, the user swaps a link or a directory of root's in under
// its name. Neither is followed nor walked, and the directory moved away is left as it is.
// (One thread: it lists the root, handing over both directories, before it walks either.)
TEST_F(Race, ADirectorySwappedAfterTheChownWalkHandedItOver) {
    const std::string a = home("A.app");
    for (const char* swapped : {"link", "foreign"}) {
        makeDir(a);
        for (const char* dir : {"one", "two"}) {
            makeDir(a + "/" + dir);
            writeFile(a + "/" + dir + "/in-" + dir, dir);
        }
        std::string other;  // the directory whose walk is still to come
        Platform::testing::setHook([&](Moment now, std::string_view name) {
            if (now != Moment::chownEntry || (name != "in-one" && name != "in-two") || !other.empty()) return;
            other = name == "in-one" ? "two" : "one";
            swapNames(a + "/" + other, home(swapped));
        });
        Platform::chownTree(a, kUser, kUserGroup, allow, {.threads = 1, .entriesBeforeThreads = 0});
        Platform::testing::setHook({});
        ASSERT_FALSE(other.empty());
        const std::string in = a + "/" + other;
        if (std::string(swapped) == "link") {
            EXPECT_TRUE(S_ISLNK(lstatOf(in).st_mode));
        } else {
            EXPECT_EQ(0u, lstatOf(in).st_uid);
            EXPECT_EQ(foreign, manifest(in));
        }
        EXPECT_EQ(kUser, lstatOf(home(swapped)).st_uid) << "the directory decided on was re-owned";
        EXPECT_EQ(0u, lstatOf(home(swapped) + "/in-" + other).st_uid);
        swapNames(in, home(swapped));
        ASSERT_EQ(0, std::system(("rm -rf " + a).c_str()));
    }
}

}  // namespace
