/*
 * Runs chownTree on real trees in a scratch directory and reads the owners back with lstat, so a
 * link is judged by its own owner and not its target's. The cases cover which entries change
 * hands, which roots are refused, and whether large, concurrent and wide walks reach every entry.
 * Creating device nodes, mounting and giving files away need root, so the tests must run with
 * those privileges.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

#include "Platform/FileOps.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;

std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
    const struct stat st = lstatOf(path);
    return {st.st_uid, st.st_gid};
}

// Both symbolic links lead to the canary outside the tree: the links themselves change owner,
// while the canary must stay as it was. Of the two hard links, the one to a third user's file
// keeps its owner and the one to the user's own file is accepted. The root-owned device and the
// whole mounted file system, its top directory included, stay root's.
TEST(ChownTree, StaysInsideTheBundleAndLeavesOthersFilesAlone) {
    Scratch scratch;
    makeDir(scratch / "canary");
    writeFile(scratch / "canary/file", "root's");
    writeFile(scratch / "victim", "someone else's", 0666, kUserWithoutRecord, kGroupWithoutRecord);
    // Has the right user but group 0, so the expected pair shows that the group is still changed
    // on a file with a second link.
    writeFile(scratch / "mine", "already the user's", 0644, kUser, 0);
    const std::string a = scratch / "A.app";
    makeDir(a);
    makeDir(a + "/sub");
    writeFile(a + "/f", "f");
    writeFile(a + "/sub/g", "g");
    ASSERT_EQ(0, ::symlink((scratch / "canary/file").c_str(), (a + "/link").c_str()));
    ASSERT_EQ(0, ::symlink((scratch / "canary").c_str(), (a + "/dirlink").c_str()));
    ASSERT_EQ(0, ::link((scratch / "victim").c_str(), (a + "/hardlink").c_str()));
    ASSERT_EQ(0, ::link((scratch / "mine").c_str(), (a + "/mine").c_str()));
    ASSERT_EQ(0, ::mknod((a + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
    ASSERT_EQ(0, ::mkfifo((a + "/pipe").c_str(), 0644));
    mountTmpfs(a + "/mnt", "size=1m");
    writeFile(a + "/mnt/inside", "other file system");
    // Taken after the links into the canary exist and before the walk, so a difference later can
    // only come from the walk.
    const Manifest canary = manifest(scratch / "canary");

    Platform::chownTree(a, kUser, kUserGroup, allow);

    const std::pair<uid_t, gid_t> user{kUser, kUserGroup};
    const std::pair<uid_t, gid_t> root{0, 0};
    const std::pair<uid_t, gid_t> victim{kUserWithoutRecord, kGroupWithoutRecord};
    const std::pair<const char*, std::pair<uid_t, gid_t>> expected[] = {
        {"", user},      {"/sub", user},     {"/f", user},          {"/sub/g", user},
        {"/link", user}, {"/dirlink", user}, {"/hardlink", victim}, {"/mine", user},
        {"/null", root}, {"/pipe", user},    {"/mnt", root},        {"/mnt/inside", root},
    };
    for (const auto& [rel, owner] : expected) EXPECT_EQ(owner, ownerOf(a + rel)) << rel;
    EXPECT_EQ(canary, manifest(scratch / "canary"));
}

// Each case creates one kind of item as the root of the walk. Refused kinds must fail with the
// exact message and keep root as owner; the accepted ones must end up with the user and group
// asked for.
TEST(ChownTree, TheItemItselfFailsWithEpermAndNothingBelowIsTouched) {
    Scratch scratch;
    makeDir(scratch / "target");
    writeFile(scratch / "target/inside", "x");
    writeFile(scratch / "linked", "x");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool allowed;
    };
    const Case cases[] = {
        {"Link.app",
         [&](const std::string& p) { ASSERT_EQ(0, ::symlink((scratch / "target").c_str(), p.c_str())); },
         false},
        {"Hard.app",
         [&](const std::string& p) { ASSERT_EQ(0, ::link((scratch / "linked").c_str(), p.c_str())); }, false},
        {"Dev.app",
         [](const std::string& p) { ASSERT_EQ(0, ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3))); },
         false},
        {"Missing.app", [](const std::string&) {}, false},  // ENOENT, as touch says
        {"File.app", [](const std::string& p) { writeFile(p, "plain"); }, true},
        {"UsersDev.app",
         [](const std::string& p) {
             // The same kind of node as Dev.app, but handed to the user first: ownership, not the
             // file type, decides that this one is allowed.
             ASSERT_EQ(0, ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)));
             ASSERT_EQ(0, ::chown(p.c_str(), kUser, 0));
         },
         true},
    };
    const Manifest target = manifest(scratch / "target");
    for (const Case& c : cases) {
        const std::string path = scratch / c.name;
        c.make(path);
        const std::string failure = failureOf([&] { Platform::chownTree(path, kUser, kUserGroup, allow); });
        if (c.allowed) {
            EXPECT_EQ("", failure) << c.name;
            EXPECT_EQ((std::pair<uid_t, gid_t>{kUser, kUserGroup}), ownerOf(path)) << c.name;
        } else {
            // Missing.app is the one case that creates nothing, so it expects the ENOENT text and
            // skips the owner check below.
            const std::string reason = exists(path) ? "Operation not permitted" : "No such file or directory";
            EXPECT_EQ("chown " + path + ": " + reason, failure) << c.name;
            if (exists(path)) {
                EXPECT_EQ(0u, lstatOf(path).st_uid) << c.name;
            }
        }
    }
    // Neither the directory behind Link.app nor the file sharing an inode with Hard.app may have
    // changed.
    EXPECT_EQ(target, manifest(scratch / "target"));
    EXPECT_EQ(0u, lstatOf(scratch / "linked").st_uid);
}

TEST(ChownTree, ALargeTreeIsWalkedWholeByOneOrSeveralThreads) {
    Scratch scratch;
    for (const unsigned threads : {1u, 4u}) {
        const std::string a = scratch / ("T" + std::to_string(threads) + ".app");
        makeTree(a, 150, 30, 0);
        makeTree(a + "/d0/deep", 20, 5, 0);
        // The tree has 4772 entries, well above the threshold of 500, so the run with four threads
        // has ample work left once helpers are permitted.
        Platform::chownTree(a, kUserWithoutRecord, kGroupWithoutRecord, allow,
                            {.threads = threads, .entriesBeforeThreads = 500});
        std::size_t entries = 0;
        for (const auto& [rel, line] : manifest(a)) {
            ++entries;
            // The manifest lists the root as ".", which is mapped back to the plain path.
            const std::string path = rel == "." ? a : a + "/" + rel;
            EXPECT_EQ(kUserWithoutRecord, lstatOf(path).st_uid) << rel;
            EXPECT_EQ(kGroupWithoutRecord, lstatOf(path).st_gid) << rel;
        }
        // Guards against a manifest that misses entries and so checks too little: the root, 150
        // directories with 30 files each (4650), then "deep" and its 20 directories with 5 files
        // each (121).
        EXPECT_EQ(1u + 150 * 31 + 1 + 20 * 6, entries);
    }
}

// Batches of several connections at once share one bound of helper threads: each still
// finishes its whole tree.
TEST(ChownTree, ConcurrentWalksShareTheHelperThreadsAndEachIsWhole) {
    Scratch scratch;
    constexpr int kWalks = 6;
    // All trees are built before the first thread starts, so the walks can overlap instead of
    // waiting for their input.
    for (int i = 0; i < kWalks; ++i) makeTree(scratch / ("T" + std::to_string(i) + ".app"), 60, 20, 0);
    std::vector<std::thread> walks;
    for (int i = 0; i < kWalks; ++i)
        walks.emplace_back([&, i] {
            // Six walks asking for 8 threads each want 48 together, and a threshold of 0 lets them
            // ask for helpers at once, which makes them compete for the shared bound.
            Platform::chownTree(scratch / ("T" + std::to_string(i) + ".app"), kUser, kUserGroup, allow,
                                {.threads = 8, .entriesBeforeThreads = 0});
        });
    for (std::thread& walk : walks) walk.join();
    for (int i = 0; i < kWalks; ++i) {
        const std::string a = scratch / ("T" + std::to_string(i) + ".app");
        std::size_t entries = 0;
        for (const auto& [rel, line] : manifest(a)) {
            ++entries;
            EXPECT_EQ(kUser, lstatOf(rel == "." ? a : a + "/" + rel).st_uid) << rel;
        }
        // 1261 entries: the root and 60 directories with 20 files each.
        EXPECT_EQ(1u + 60 * 21, entries);
    }
}

TEST(ChownTree, AWideTreeNeedsFewDescriptors) {
    Scratch scratch;
    const std::string a = scratch / "Wide.app";
    // Queued, each of the 900 directories would hold a descriptor.
    makeTree(a, 900, 1, 0);
    // The limit of 700 lies below the 900 sibling directories, so a walk holding all of them open
    // would run out of descriptors. One thread is the hard case, as no helper drains the queue
    // meanwhile.
    EXPECT_TRUE(
        withDescriptorLimit(700, [&] { Platform::chownTree(a, kUser, kUserGroup, allow, {.threads = 1}); }));
    for (const auto& [rel, line] : manifest(a))
        EXPECT_EQ(kUser, lstatOf(rel == "." ? a : a + "/" + rel).st_uid) << rel;
}

}  // namespace
