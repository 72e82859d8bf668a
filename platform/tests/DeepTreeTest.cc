// Trees deeper than any path can name, and the staging items that failed moves leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "DepthFirst.h"
#include "Platform/FileOps.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;

// `levels` directories "d", one inside the other, below `root`, and a file "leaf" in the
// deepest; made through descriptors, since no path reaches that far.
void makeDeepTree(const std::string& root, int levels, uid_t uid, gid_t gid) {
    makeDir(root, 0755, uid, gid);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(0, ::mkdirat(fd, "d", 0755));
        ASSERT_EQ(0, ::fchownat(fd, "d", uid, gid, AT_SYMLINK_NOFOLLOW));
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        ::close(fd);
        fd = next;
    }
    const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_EQ(4, ::write(leaf, "leaf", 4));
    ASSERT_EQ(0, ::fchown(leaf, uid, gid));
    ::close(leaf);
    ::close(fd);
}

struct DeepShape {
    int levels = -1;          // directories "d" below the root
    bool allOwnedBy = true;   // every entry belongs to the uid asked about
    std::string leaf;         // content of the deepest file
    bool nothingElse = true;  // no other entry anywhere
};

DeepShape deepShape(const std::string& root, uid_t uid) {
    DeepShape shape;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return shape;
    shape.levels = 0;
    while (true) {
        struct stat st;
        ::fstat(fd, &st);
        if (st.st_uid != uid) shape.allOwnedBy = false;
        const std::vector<std::string> names = entriesOf("/proc/self/fd/" + std::to_string(fd));
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int leaf = ::openat(fd, "leaf", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            char text[16] = {};
            if (leaf >= 0 && ::fstat(leaf, &st) == 0) {
                if (st.st_uid != uid) shape.allOwnedBy = false;
                shape.leaf.assign(
                    text, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(leaf, text, sizeof text))));
                ::close(leaf);
            }
            if (names != std::vector<std::string>{"leaf"}) shape.nothingElse = false;
            ::close(fd);
            return shape;
        }
        if (names != std::vector<std::string>{"d"}) shape.nothingElse = false;
        ::close(fd);
        fd = next;
        ++shape.levels;
    }
}

class DeepTree : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(scratch / "src");
        mountTmpfs(scratch / "other", "size=256m,mode=0755");
    }
    Scratch scratch;
};

// 3,000 levels: about 6,000 bytes of path, more than PATH_MAX. Moved across file systems
// (made durable entry by entry, which walks the copy once more) and re-owned with a
// descriptor limit far below the depth.
TEST_F(DeepTree, ABundleDeeperThanAnyPathMovesAndIsChownedWhole) {
    constexpr int kLevels = 3000;
    makeDeepTree(scratch / "src/Deep.app", kLevels, 0, 0);
    EXPECT_TRUE(withDescriptorLimit(128, [&] {
        Platform::move(scratch / "src/Deep.app", scratch / "other/Deep.app", allow,
                       {.copyThreads = 2, .durability = Platform::MoveOptions::Durability::ownEntries});
        Platform::chownTree(scratch / "other/Deep.app", kUser, kUserGroup, allow, {.threads = 2});
    }));
    const DeepShape shape = deepShape(scratch / "other/Deep.app", kUser);
    EXPECT_EQ(kLevels, shape.levels);
    EXPECT_TRUE(shape.allOwnedBy);
    EXPECT_TRUE(shape.nothingElse);
    EXPECT_EQ("leaf", shape.leaf);
    EXPECT_FALSE(exists(scratch / "src/Deep.app"));
    EXPECT_EQ(std::vector<std::string>{"Deep.app"}, entriesOf(scratch / "other"));
}

// Beyond the deepest level a walk goes, the move fails with a message that says so and leaves
// nothing on the other side; chown re-owns what it reached and says what it did not.
TEST_F(DeepTree, BeyondTheDeepestWalkTheOperationsFailCleanly) {
    const int levels = static_cast<int>(Platform::detail::kMaxDepth) + 5;
    const std::string source = scratch / "src/Deeper.app";
    makeDeepTree(source, levels, kUser, kUserGroup);
    const std::string message = "mv " + source + " → " + (scratch / "other/Deeper.app") +
                                ": the bundle is deeper than 32768 levels at ";
    EXPECT_TRUE(withDescriptorLimit(128, [&] {
        const std::string failure =
            failureOf([&] { Platform::move(source, scratch / "other/Deeper.app", allow); });
        EXPECT_EQ(message, failure.substr(0, message.size()));
    }));
    EXPECT_TRUE(entriesOf(scratch / "other").empty());
    const DeepShape kept = deepShape(source, kUser);
    EXPECT_EQ(levels, kept.levels);
    EXPECT_EQ("leaf", kept.leaf);
    EXPECT_EQ(
        "chown " + source +
            ": the bundle is deeper than 32768 levels; what lies below that was left as it was: File name "
            "too long",
        failureOf([&] { Platform::chownTree(source, kUserWithoutRecord, kGroupWithoutRecord, allow); }));
    EXPECT_EQ(kUserWithoutRecord, lstatOf(source).st_uid);
}

TEST(Staging, StaleItemsOfMovesGoAndEverythingElseStays) {
    Scratch scratch;
    const std::string apps = scratch / "apps";
    makeDir(apps);
    makeDir(scratch / "canary");
    writeFile(scratch / "canary/file", "root's");
    const Manifest canary = manifest(scratch / "canary");
    // What a crashed move leaves: root's directory 0700 with a deep tree, root's file 0600.
    makeDir(apps + "/.A.app.kolvane-staging-abc123", 0700);
    makeDeepTree(apps + "/.A.app.kolvane-staging-abc123/Contents", 3000, kUser, kUserGroup);
    writeFile(apps + "/.B.app.kolvane-staging-XYZ789", "partial", 0600);
    // A copy already handed to its owner, left by a stop just before it was published: in a
    // directory only root may change, nobody else can have made it.
    makeDir(apps + "/.C.app.kolvane-staging-abc123", 0755, kUser, kUserGroup);
    writeFile(apps + "/.C.app.kolvane-staging-abc123/part", "copied", 0644, kUser, kUserGroup);
    // What must stay: root's of another mode (a kept remainder), another name, a link, and one
    // in use; and in a folder the user may change, the user's own.
    const std::string users = scratch / "users";
    makeDir(users, 0755, kUser, kUserGroup);
    makeDir(users + "/.C.app.kolvane-staging-abc123", 0755, kUser, kUserGroup);
    makeDir(apps + "/.D.app.kolvane-staging-abc123", 0755);
    makeDir(apps + "/.E.app.kolvane-staging-abc12", 0700);
    makeDir(apps + "/G.app", 0700);
    ASSERT_EQ(0, ::symlink((scratch / "canary").c_str(), (apps + "/.H.app.kolvane-staging-abc123").c_str()));
    makeDir(apps + "/.F.app.kolvane-staging-inuse0", 0700);
    writeFile(apps + "/.F.app.kolvane-staging-inuse0/part", "being copied");
    const Platform::Fd inUse(
        ::open((apps + "/.F.app.kolvane-staging-inuse0").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(0, ::flock(inUse.get(), LOCK_EX | LOCK_NB));

    EXPECT_EQ(3u, Platform::removeStaleStaging(apps));
    std::vector<std::string> left = entriesOf(apps);
    std::sort(left.begin(), left.end());
    const std::vector<std::string> kept = {".D.app.kolvane-staging-abc123", ".E.app.kolvane-staging-abc12",
                                           ".F.app.kolvane-staging-inuse0", ".H.app.kolvane-staging-abc123",
                                           "G.app"};
    EXPECT_EQ(kept, left);
    EXPECT_EQ(0u, Platform::removeStaleStaging(users));
    EXPECT_TRUE(exists(users + "/.C.app.kolvane-staging-abc123"));
    EXPECT_TRUE(exists(apps + "/.F.app.kolvane-staging-inuse0/part"));
    EXPECT_EQ(canary, manifest(scratch / "canary"));

    // A move across file systems sweeps its destination directory before it stages.
    makeDir(apps + "/.J.app.kolvane-staging-old000", 0700);
    writeFile(apps + "/.J.app.kolvane-staging-old000/part", "left by a crash");
    mountTmpfs(scratch / "home", "size=16m,mode=0755");
    makeTree(scratch / "home/K.app", 2, 2, 10, kUser, kUserGroup);
    Platform::move(scratch / "home/K.app", apps + "/K.app", allow);
    EXPECT_FALSE(exists(apps + "/.J.app.kolvane-staging-old000"));
    EXPECT_TRUE(exists(apps + "/K.app/d1/f1"));
    EXPECT_TRUE(exists(apps + "/.F.app.kolvane-staging-inuse0/part"));

    EXPECT_EQ("remove stale staging items in " + (scratch / "none") + ": No such file or directory",
              failureOf([&] { Platform::removeStaleStaging(scratch / "none"); }));
}

}  // namespace
