// Moves across file systems: the staged copy, its refusals and its failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>

#include "Platform/FileOps.h"
#include "Platform/Testing.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;

// Sets the times of a symbolic link itself, not of its target, which lets the tests give
// Contents/link times of its own. Nanoseconds must stay below one second, so the 999999999 used
// for Contents/big is the largest value accepted. A failed ASSERT returns from this helper only;
// the calling test goes on.
void setTimes(const std::string& path, time_t atime, long atimeNs, time_t mtime, long mtimeNs) {
    const timespec times[2] = {{atime, atimeNs}, {mtime, mtimeNs}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Also acts on a link itself. The value goes in with its length, so bytes after a NUL are kept:
// the three-byte value of trusted.mark begins with one and would be empty if it were measured as a
// C string.
void setXattr(const std::string& path, const char* name, const std::string& value) {
    ASSERT_EQ(0, ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0)) << path << " " << name;
}

// The tmpfs mounted by SetUp puts the two sides on different file systems, where a plain rename
// fails with EXDEV and the data has to be copied. Its size must cover the largest file here plus
// the tenth that a move keeps free: 64 less 6.4 leaves 57.6 MiB, enough for the 40 MiB file once
// earlier copies are gone.
class CrossFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(scratch / "src");
        mountTmpfs(scratch / "other", "size=64m,mode=0755");
    }
    std::string source() const { return scratch / "src/A.app"; }
    std::string destination() const { return scratch / "other/A.app"; }
    // Start of the message of a failed move from source() to destination(). Tests that use other
    // paths have to build theirs by hand.
    std::string context() const { return "mv " + source() + " → " + destination(); }
    Scratch scratch;
};

TEST_F(CrossFileSystem, CopyKeepsOwnersModesTimesXattrsLinksAndHardLinks) {
    // The fsync of each entry reads the copy's directories after their times were set.
    for (const auto durability :
         {Platform::MoveOptions::Durability::fileSystem, Platform::MoveOptions::Durability::ownEntries}) {
        SCOPED_TRACE(durability == Platform::MoveOptions::Durability::fileSystem ? "syncfs"
                                                                                 : "fsync of each entry");
        const std::string a = source();
        makeDir(a, 0755, kUser, kUserGroup);
        makeDir(a + "/Contents", 0755);
        // Linux clears the set-id bits of an executable when its owner or group changes, so the
        // copy keeps 04755 and 02755 only if the mode is applied after the ownership.
        writeFile(a + "/Contents/tool", "#!/bin/sh\n", 04755);
        writeFile(a + "/Contents/shared", "setgid", 02755, 0, kUserGroup);
        writeFile(a + "/Contents/secret", "theirs", 0600, kUserWithoutRecord, kGroupWithoutRecord);
        writeFile(a + "/Contents/empty", "", 0000);
        // The three extra bytes make the length no multiple of a block, so the last read and write
        // are short ones.
        writeFile(a + "/Contents/big", std::string(10 * 1024 * 1024 + 3, 'b'), 0644, kUser, kUserGroup);
        ASSERT_EQ(0, ::link((a + "/Contents/tool").c_str(), (a + "/Contents/tool-again").c_str()));
        ASSERT_EQ(0, ::symlink("../Elsewhere/x", (a + "/Contents/link").c_str()));
        ASSERT_EQ(0, ::lchown((a + "/Contents/link").c_str(), kUser, kUserGroup));
        setXattr(a, "user.kind", "bundle");
        setXattr(a + "/Contents/tool", "user.origin", "download");
        setXattr(a + "/Contents/tool", "trusted.mark", std::string("\0\1\2", 3));
        setXattr(a + "/Contents/secret", "security.label", "confidential");
        // Creating inner changes this directory's modification time. The copy can therefore match
        // only if the directory gets its times after its contents are in place.
        makeDir(a + "/Contents/ReadOnly", 0555, kUser, kUserGroup);
        writeFile(a + "/Contents/ReadOnly/inner", "inner", 0444);
        // Times last, children before their directories.
        setTimes(a + "/Contents/ReadOnly/inner", 100, 1, 200, 2);
        setTimes(a + "/Contents/ReadOnly", 300, 3, 400, 4);
        setTimes(a + "/Contents/link", 500, 5, 600, 6);
        setTimes(a + "/Contents/tool", 700, 7, 800, 8);
        setTimes(a + "/Contents/big", 900, 9, 1000, 999999999);
        setTimes(a + "/Contents", 1100, 11, 1200, 12);
        setTimes(a, 1300, 13, 1400, 14);
        const Manifest before = manifest(a);
        const timespec atime = lstatOf(a + "/Contents/ReadOnly").st_atim;  // reading the tree moved others

        Platform::move(a, destination(), allow, {.durability = durability});

        // Taken before manifest() lists the copy, because reading a directory can move its access
        // time, which is the value compared here.
        const struct stat copied = lstatOf(destination() + "/Contents/ReadOnly");
        EXPECT_EQ(atime.tv_sec, copied.st_atim.tv_sec);
        EXPECT_EQ(atime.tv_nsec, copied.st_atim.tv_nsec);
        EXPECT_EQ(before, manifest(destination()));
        // Equal content under both names would not be enough: one inode number shows that tool and
        // tool-again are still the same file.
        EXPECT_EQ(lstatOf(destination() + "/Contents/tool").st_ino,
                  lstatOf(destination() + "/Contents/tool-again").st_ino);
        EXPECT_FALSE(exists(a));
        EXPECT_EQ(std::vector<std::string>{"A.app"}, entriesOf(scratch / "other"));
        // The next round moves to the same path, and a move onto an existing destination fails
        // with "File exists".
        std::filesystem::remove_all(destination());
    }
}

TEST_F(CrossFileSystem, ManyFilesAndASingleFileArriveWhole) {
    // 40 directories of 50 files, so four threads share 2,000 small files.
    makeTree(source(), 40, 50, 100, kUser, kUserGroup);
    const Manifest before = manifest(source());
    Platform::move(source(), destination(), allow,
                   {.copyThreads = 4, .durability = Platform::MoveOptions::Durability::fileSystem});
    EXPECT_EQ(before, manifest(destination()));
    EXPECT_FALSE(exists(source()));

    // One file, and one large enough to be copied in ranges by several threads.
    std::string large(40 * 1024 * 1024 + 5, 'l');
    // Marks the start of each 4096-byte page with the low byte of its page number: offset 8192
    // gets 2, and at 1 MiB, page 256, the value is 0 again. A page shifted by one or left
    // unwritten changes the content.
    for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096);
    for (const std::string& content : {std::string("one file"), large}) {
        writeFile(scratch / "src/F.app", content, 04711, kUser, kUserGroup);
        const Manifest file = manifest(scratch / "src/F.app");
        Platform::move(scratch / "src/F.app", scratch / "other/F.app", allow, {.copyThreads = 4});
        EXPECT_EQ(file, manifest(scratch / "other/F.app"));
        EXPECT_FALSE(exists(scratch / "src/F.app"));
        // Frees both the name and the space for the next round.
        ASSERT_EQ(0, ::unlink((scratch / "other/F.app").c_str()));
    }
}

// Removing the source counts anew, named as its own step: the entries removed of those
// copied, for a tree and for a single file.
TEST_F(CrossFileSystem, TheRemovalOfTheSourceCountsItsOwnProgress) {
    using Phase = Platform::Progress::Phase;
    struct Row {
        std::string name;
        std::uint64_t entries;
    };
    for (const Row& row : std::vector<Row>{{"A.app", 1 + 5 + 5 * 6}, {"F.app", 1}}) {
        const std::string from = scratch / "src/" + row.name;
        if (row.entries == 1)
            writeFile(from, "one file", 0644, kUser, kUserGroup);
        else
            makeTree(from, 5, 6, 100, kUser, kUserGroup);
        Platform::Progress progress;
        std::vector<std::uint64_t> seen;  // entries removed, at each entry the removal reads
        Platform::testing::setHook([&](Platform::testing::Moment moment, std::string_view) {
            if (moment != Platform::testing::Moment::removalEntry) return;
            EXPECT_EQ(Phase::RemovingSource, progress.phase.load());
            EXPECT_EQ(row.entries, progress.entriesTotal.load());
            seen.push_back(progress.entriesDone.load());
        });
        Platform::move(from, scratch / "other/" + row.name, allow, {.copyThreads = 1, .progress = &progress});
        Platform::testing::setHook({});
        EXPECT_FALSE(exists(from));
        EXPECT_EQ(Phase::RemovingSource, progress.phase.load()) << row.name;
        EXPECT_EQ(row.entries, progress.entriesTotal.load()) << row.name;
        EXPECT_EQ(row.entries, progress.entriesDone.load()) << row.name;
        if (row.entries > 1) {
            ASSERT_FALSE(seen.empty());
            EXPECT_LT(seen.front(), seen.back());
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        }
    }
}

TEST_F(CrossFileSystem, AWideTreeNeedsFewDescriptors) {
    // Queued, each of the 600 directories would hold two descriptors.
    makeTree(source(), 600, 2, 10);
    const Manifest before = manifest(source());
    // 600 directories with two descriptors each would need 1,200, well above the limit of 700, so
    // the move passes only if it does not hold all of them open at once. The manifests are taken
    // outside the limit, which applies to the move alone.
    EXPECT_TRUE(withDescriptorLimit(
        700, [&] { Platform::move(source(), destination(), allow, {.copyThreads = 1}); }));
    EXPECT_EQ(before, manifest(destination()));
    EXPECT_FALSE(exists(source()));
}

TEST_F(CrossFileSystem, DeviceNodesFifosAndSocketsFailTheMoveBeforeAnythingChanges) {
    struct Case {
        const char* name;
        // Creates the special file at the given path. It returns void because ASSERT_EQ may only
        // be used in such functions.
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"fifo", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644)); }},
        {"null",
         [](const std::string& path) { ASSERT_EQ(0, ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3))); }},
        {"socket",
         [](const std::string& path) {
             // Binding creates the socket's entry in the file system, and that entry outlives the
             // closed descriptor. The path has to fit into sun_path, since snprintf cuts off a
             // longer one and the entry would then get another name.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
             ::close(fd);
         }},
    };
    for (const Case& c : cases) {
        makeTree(source(), 3, 20, 4096);
        // The special file sits apart from 60 regular files, so there is data that could have been
        // copied before it is found. The message names it relative to the bundle, as in zz/fifo.
        makeDir(source() + "/zz");
        c.make(source() + "/zz/" + c.name);
        const Manifest before = manifest(source());
        EXPECT_EQ(context() + ": cannot move the device node, FIFO or socket zz/" + c.name +
                      ": Operation not supported",
                  failureOf([&] { Platform::move(source(), destination(), allow); }));
        EXPECT_EQ(before, manifest(source())) << c.name;
        EXPECT_TRUE(entriesOf(scratch / "other").empty()) << c.name;
        ASSERT_EQ(0, std::system(("rm -rf " + source()).c_str()));
    }
}

TEST_F(CrossFileSystem, AFullDestinationLeavesTheSourceAndNothingElse) {
    mountTmpfs(scratch / "small", "size=1m,mode=0755");
    makeTree(source(), 6, 10, 64 * 1024, kUser, kUserGroup);  // about 4 MB
    const Manifest before = manifest(source());
    // 60 files of 64 KiB are 3.75 MiB for a file system of 1 MiB. Only the beginning and the end
    // of the message are compared, as the sizes between them depend on when the shortage is
    // noticed.
    const std::string failure = failureOf([&] { Platform::move(source(), scratch / "small/A.app", allow); });
    EXPECT_EQ(0u, failure.find("mv " + source() + " → " + (scratch / "small/A.app") + ": ")) << failure;
    EXPECT_TRUE(failure.ends_with(" stay free: No space left on device")) << failure;
    EXPECT_EQ(before, manifest(source()));
    EXPECT_TRUE(entriesOf(scratch / "small").empty());
}

TEST_F(CrossFileSystem, ADestinationThatExistsOnTheOtherSideIsNeverReplaced) {
    makeTree(source(), 2, 2, 10);
    makeDir(destination());
    writeFile(destination() + "/mine", "keep");
    // The underscores keep these locals from hiding the fixture's source() and destination(),
    // which are still called below.
    const Manifest source_ = manifest(source());
    const Manifest destination_ = manifest(destination());
    EXPECT_EQ(context() + ": File exists",
              failureOf([&] { Platform::move(source(), destination(), allow); }));
    EXPECT_EQ(source_, manifest(source()));
    EXPECT_EQ(destination_, manifest(destination()));
    EXPECT_EQ(std::vector<std::string>{"A.app"}, entriesOf(scratch / "other"));
}

}  // namespace

namespace {

using namespace TestSupport;

// The copy of a file with names outside the bundle would be a file of its own, which the
// chown after the move hands over: the move is refused, naming it, unless the file is the
// user's own already.
TEST_F(CrossFileSystem, AFileWithNamesOutsideTheBundleMovesOnlyWhenItIsTheUsers) {
    writeFile(scratch / "src/theirs", "another user's", 0600, kUserWithoutRecord, kGroupWithoutRecord);
    makeTree(source(), 2, 2, 10, kUser, kUserGroup);
    ASSERT_EQ(0, ::link((scratch / "src/theirs").c_str(), (source() + "/d1/secret").c_str()));
    writeFile(scratch / "src/F.app", "one file", 0600, kUserWithoutRecord, kGroupWithoutRecord);
    ASSERT_EQ(0, ::link((scratch / "src/F.app").c_str(), (scratch / "src/elsewhere").c_str()));
    const Manifest before = manifest(scratch / "src");
    // Without a user, and with one who is not the owner, the refusal is the same. The manifest
    // covers all of src, so the names outside the bundle are checked as well.
    for (const std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(kUser)}) {
        EXPECT_EQ(context() +
                      ": d1/secret has hard links outside the bundle and belongs to another user: "
                      "Operation not permitted",
                  failureOf([&] { Platform::move(source(), destination(), allow, {.user = user}); }));
        EXPECT_EQ("mv " + (scratch / "src/F.app") + " → " + (scratch / "other/F.app") +
                      ": F.app has hard links elsewhere and belongs to another user: Operation not permitted",
                  failureOf([&] {
                      Platform::move(scratch / "src/F.app", scratch / "other/F.app", allow, {.user = user});
                  }));
        EXPECT_EQ(before, manifest(scratch / "src"));
        EXPECT_TRUE(entriesOf(scratch / "other").empty());
    }
    // The user's own: it arrives as a file of its own, everything else as it was.
    Manifest bundle = manifest(source());
    // The copy has a single name, so the expected entry loses its " nlink 2" and whatever follows
    // it. If that text were not there, erase() would throw and the test would fail instead of
    // comparing a wrong expectation.
    std::string& secret = bundle["d1/secret"];
    secret.erase(secret.find(" nlink 2"));
    Platform::move(source(), destination(), allow, {.user = kUserWithoutRecord});
    EXPECT_EQ(bundle, manifest(destination()));
}

// A file system mounted inside the bundle is not part of it: the move fails, naming it, and
// nothing changes on either side.
TEST_F(CrossFileSystem, AMountInsideTheBundleFailsTheMove) {
    makeTree(source(), 2, 2, 10, kUser, kUserGroup);
    // Mounted before the manifest is taken, so the mounted file system and its file belong to the
    // state that must stay unchanged.
    mountTmpfs(source() + "/d1/mnt", "size=1m,mode=0755");
    writeFile(source() + "/d1/mnt/inside", "another file system");
    const Manifest before = manifest(source());
    EXPECT_EQ(context() + ": d1/mnt is on another file system: Invalid cross-device link",
              failureOf([&] { Platform::move(source(), destination(), allow); }));
    EXPECT_EQ(before, manifest(source()));
    EXPECT_TRUE(entriesOf(scratch / "other").empty());
}

}  // namespace
