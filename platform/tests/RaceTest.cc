// Swaps made at the exact moment between a check and the action it guards, through the file
// layer's test hook: each safety check meets the change it exists for, every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "Copier.h"
#include "Platform/FileOps.h"
#include "Platform/Testing.h"
#include "SourceRecord.h"
#include "SpaceGuard.h"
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
    // Out of sight during its removal, the source is still open to a process that opened it before.
    Platform::Fd held;
    Platform::testing::setHook([&](Moment moment, std::string_view name) {
        if (moment == Moment::beforeSourceRemoval && !mounted) {
            mounted = true;
            mountTmpfs(source + "/d7", "size=1m,mode=0755");
            writeFile(source + "/d7/mounted", "another file system's");
            held.reset(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (moment == Moment::removalEntry && name == "d3" && !swapped) {
            swapped = true;
            ASSERT_EQ(0, ::renameat(held.get(), "d3", AT_FDCWD, home("moved-d3").c_str()));
            ASSERT_EQ(0, ::symlinkat(home("foreign").c_str(), held.get(), "d3"));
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
    // Back in view: the mount, and the link that was not there when the bundle was copied.
    EXPECT_EQ((std::vector<std::string>{"d3", "d7"}), entriesOf(source));
    EXPECT_TRUE(S_ISLNK(lstatOf(source + "/d3").st_mode));
    EXPECT_EQ(50u, entriesOf(home("moved-d3")).size());
    EXPECT_EQ(20u, entriesOf(scratch / "other/A.app").size());
}

// Right after an operation pinned its item and checked it again, the user swaps a directory
// of root's in under its name. The operation acts on the item it checked, the user's, and
// never on root's: a touch sets the time of the bundle checked, a chown re-owns it.
TEST_F(Race, AnItemSwappedAfterTheRecheckIsNotTheOneActedOn) {
    const std::string a = home("A.app");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    const struct {
        const char* name;
        std::function<void()> operation;
        std::function<bool(const struct stat&)> actedOn;
    } rows[] = {
        {"touch", [&] { Platform::touch(a, allow); },
         [](const struct stat& st) { return st.st_mtim.tv_sec != 1000000000; }},
        {"chown", [&] { Platform::chownTree(a, kUser, kUserGroup, allow); },
         [](const struct stat& st) { return st.st_uid == kUser; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeDir(a);
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, a.c_str(), old, AT_SYMLINK_NOFOLLOW));
        const ino_t checked = lstatOf(a).st_ino;
        const struct stat roots = lstatOf(home("foreign"));
        {
            AtMoment at(Moment::afterRecheck, [&] { swapNames(a, home("foreign")); });
            row.operation();
            EXPECT_TRUE(at.fired);
        }
        ASSERT_EQ(checked, lstatOf(home("foreign")).st_ino);
        EXPECT_TRUE(row.actedOn(lstatOf(home("foreign")))) << "the item checked was not acted on";
        EXPECT_EQ(roots.st_mtim.tv_sec, lstatOf(a).st_mtim.tv_sec)
            << "root's directory, swapped in, was touched";
        EXPECT_EQ(roots.st_mtim.tv_nsec, lstatOf(a).st_mtim.tv_nsec)
            << "root's directory, swapped in, was touched";
        EXPECT_EQ(0u, lstatOf(a).st_uid) << "root's directory, swapped in, was re-owned";
        swapNames(a, home("foreign"));
        ASSERT_EQ(0, ::rmdir(a.c_str()));
    }
    EXPECT_EQ(foreign, manifest(scratch / "home/foreign"));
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

// A bundle of the user's with a folder of documents and a file larger than one read.
void makeBundle(const std::string& source) {
    makeDir(source, 0755, kUser, kUserGroup);
    makeDir(source + "/Docs", 0755, kUser, kUserGroup);
    writeFile(source + "/Docs/a", "v1", 0644, kUser, kUserGroup);
    writeFile(source + "/Docs/b", "b", 0644, kUser, kUserGroup);
    writeFile(source + "/Docs/big", std::string(300 * 1024, 'x'), 0644, kUser, kUserGroup);
    makeTree(source + "/Other", 2, 3, 10, kUser, kUserGroup);
}

std::vector<std::string> sortedEntriesOf(const std::string& dir) {
    std::vector<std::string> entries = entriesOf(dir);
    std::sort(entries.begin(), entries.end());
    return entries;
}

void overwrite(const std::string& path, const std::string& content, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
    ::close(fd);
}

// Across file systems, once the copier has copied Docs/a, the user changes the source. The
// copy is discarded, the source stays as the user left it, and the move fails saying so.
TEST_F(Race, ASourceChangedDuringTheCopyIsKeptAsLeftAndNothingIsMoved) {
    mountTmpfs(scratch / "other", "size=64m,mode=0755");
    const std::string source = home("A.app");
    const std::string destination = scratch / "other/A.app";
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a file added", [&] { writeFile(source + "/Docs/new.txt", "new", 0644, kUser, kUserGroup); }},
        {"a file rewritten to the same size", [&] { overwrite(source + "/Docs/a", "v2"); }},
        {"a file grown", [&] { overwrite(source + "/Docs/big", "more", O_APPEND); }},
        {"a file removed", [&] { ASSERT_EQ(0, ::unlink((source + "/Docs/b").c_str())); }},
        {"a name changed",
         [&] { ASSERT_EQ(0, ::rename((source + "/Docs/b").c_str(), (source + "/Docs/c").c_str())); }},
        {"a folder's mode changed", [&] { ASSERT_EQ(0, ::chmod((source + "/Other").c_str(), 0700)); }},
    };
    for (const Case& c : cases) {
        makeBundle(source);
        Manifest changed;
        std::string failure;
        {
            AtMoment at(
                Moment::copiedEntry,
                [&] {
                    c.change();
                    changed = manifest(source);
                },
                "a");
            failure = failureOf([&] { Platform::move(source, destination, allow, {.copyThreads = 1}); });
            EXPECT_TRUE(at.fired) << c.what;
        }
        const std::string context = "mv " + source + " → " + destination + ": ";
        EXPECT_EQ(0u, failure.rfind(context + "the source changed during the move", 0))
            << c.what << ": " << failure;
        EXPECT_NE(std::string::npos,
                  failure.find("; it is kept and nothing was moved: Resource temporarily unavailable"))
            << c.what << ": " << failure;
        EXPECT_EQ(changed, manifest(source)) << c.what;
        EXPECT_TRUE(entriesOf(scratch / "other").empty()) << c.what;
        ASSERT_EQ(0, std::system(("rm -rf " + source + " " + destination).c_str()));
    }
}

// The bundle holds `a`, a second name of another user's file, and a folder Z that the copier
// reads last. Once `a` is copied, the user moves that name (or the folder holding it) into Z,
// so that the copier meets the file twice and both of its names seem to be inside. The move
// fails, and no copy of the other user's file is left at the destination.
TEST_F(Race, AHardLinkMovedDuringTheCopyIsNotCountedTwice) {
    mountTmpfs(scratch / "other", "size=64m,mode=0755");
    makeDir(scratch / "bob", 0755, kUserWithoutRecord, kGroupWithoutRecord);
    writeFile(scratch / "bob/file", "bob's", 0600, kUserWithoutRecord, kGroupWithoutRecord);
    const std::string source = home("A.app");
    const std::string destination = scratch / "other/A.app";
    struct Case {
        const char* name;  // of `a` in the bundle
        const char* from;  // what the user moves into Z, once `a` was copied
        const char* to;
    };
    for (const Case& c : {Case{"a", "a", "Z/z"}, Case{"D/a", "D", "Z/D"}}) {
        makeDir(source, 0755, kUser, kUserGroup);
        makeDir(source + "/D", 0755, kUser, kUserGroup);
        ASSERT_EQ(0, ::link((scratch / "bob/file").c_str(), (source + "/" + c.name).c_str()));
        for (int i = 0; i < 100; ++i)
            writeFile(source + "/filler" + std::to_string(i), "f", 0644, kUser, kUserGroup);
        makeDir(source + "/Z", 0755, kUser, kUserGroup);
        std::string failure;
        {
            AtMoment at(
                Moment::copiedEntry,
                [&] {
                    ASSERT_EQ(0, ::rename((source + "/" + c.from).c_str(), (source + "/" + c.to).c_str()));
                },
                "a");
            failure = failureOf(
                [&] { Platform::move(source, destination, allow, {.copyThreads = 1, .user = kUser}); });
            EXPECT_TRUE(at.fired) << c.name;
        }
        const std::string context = "mv " + source + " → " + destination + ": ";
        EXPECT_TRUE(failure.rfind(context + "the source changed during the move", 0) == 0 ||
                    failure.find("has hard links outside the bundle and belongs to another user") !=
                        std::string::npos)
            << c.name << ": " << failure;
        EXPECT_TRUE(entriesOf(scratch / "other").empty()) << c.name;
        EXPECT_EQ(2u, lstatOf(scratch / "bob/file").st_nlink) << c.name;
        ASSERT_EQ(0, std::system(("rm -rf " + source + " " + destination).c_str()));
    }
}

// The same with the folder D that holds `a` moved into Z, seen by the copier alone (the
// confirmation of the source that follows it would refuse the move too): the copier meets `a`
// again in the same folder under the same name, which is the same name of the file and not
// a second one, so the file's name outside the bundle still refuses the move.
TEST_F(Race, AFolderMovedDuringTheCopyAddsNoNameToTheHardLinksItHolds) {
    mountTmpfs(scratch / "other", "size=64m,mode=0755");
    makeDir(scratch / "bob", 0755, kUserWithoutRecord, kGroupWithoutRecord);
    writeFile(scratch / "bob/file", "bob's", 0600, kUserWithoutRecord, kGroupWithoutRecord);
    const std::string source = home("A.app");
    makeDir(source, 0755, kUser, kUserGroup);
    makeDir(source + "/D", 0755, kUser, kUserGroup);
    ASSERT_EQ(0, ::link((scratch / "bob/file").c_str(), (source + "/D/a").c_str()));
    for (int i = 0; i < 100; ++i)
        writeFile(source + "/filler" + std::to_string(i), "f", 0644, kUser, kUserGroup);
    makeDir(source + "/Z", 0755, kUser, kUserGroup);
    makeDir(scratch / "other/A.app", 0700);
    Platform::Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Platform::Fd dst(
        ::open((scratch / "other/A.app").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Platform::detail::Attr srcAttr;
    ASSERT_EQ(0, Platform::detail::attrOf(src.get(), srcAttr));
    const std::string context = "mv";
    Platform::detail::SourceRecord record;
    record.start();
    Platform::detail::SpaceGuard space(dst.get(), 1, context);
    std::string failure = "(none)";
    {
        AtMoment at(
            Moment::copiedEntry,
            [&] { ASSERT_EQ(0, ::rename((source + "/D").c_str(), (source + "/Z/D").c_str())); }, "a");
        try {
            // The copier keeps a reference to its options: they outlive it.
            const Platform::MoveOptions options{.copyThreads = 1, .user = kUser};
            Platform::detail::Copier copier(srcAttr, context, options, record, space);
            copier.copyChildren(std::move(src), std::move(dst));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        ASSERT_TRUE(at.fired);
    }
    ASSERT_TRUE(TestSupport::exists(scratch / "other/A.app/Z/D/a"))
        << "the copier did not meet the file again";
    EXPECT_EQ(
        "mv: D/a has hard links outside the bundle and belongs to another user: Operation not permitted",
        failure);
}

// After the copy was published, just before the source goes, the user adds a file and rewrites
// another: both stay in the source, back under its name, the rest goes, and the answer says so.
TEST_F(Race, WhatChangesInTheSourceAfterTheCopyIsKeptThere) {
    mountTmpfs(scratch / "other", "size=64m,mode=0755");
    const std::string source = home("A.app");
    const std::string destination = scratch / "other/A.app";
    makeBundle(source);
    const Manifest bundle = manifest(source);
    std::string failure;
    {
        AtMoment at(Moment::beforeSourceRemoval, [&] {
            writeFile(source + "/Docs/new.txt", "new", 0644, kUser, kUserGroup);
            overwrite(source + "/Docs/a", "v2");
        });
        failure = failureOf([&] { Platform::move(source, destination, allow, {.copyThreads = 4}); });
        EXPECT_TRUE(at.fired);
    }
    const std::string kept =
        "mv " + source + " → " + destination +
        ": the bundle was moved, but what changed in the source during the move was kept in A.app: Docs/";
    EXPECT_EQ(0u, failure.rfind(kept, 0)) << failure;
    EXPECT_EQ(" and 1 more", failure.substr(failure.size() - std::min<std::size_t>(failure.size(), 11)));
    EXPECT_EQ(std::vector<std::string>{"Docs"}, entriesOf(source));
    EXPECT_EQ((std::vector<std::string>{"a", "new.txt"}), sortedEntriesOf(source + "/Docs"));
    EXPECT_EQ(bundle, manifest(destination));
    EXPECT_EQ((std::vector<std::string>{"A.app", "foreign", "link"}), sortedEntriesOf(scratch / "home"));
}

// After the copy was published and the source went out of sight, a process that opened the
// source before renames, exchanges or moves entries of it (the removal has read the first name
// and judges it next). Each entry that was renamed stays in the source under the name the user
// gave it, with all it holds; the rest goes, the copy is whole, and the answer names what stayed.
TEST_F(Race, WhatIsRenamedInTheSourceAfterItsConfirmationStaysUnderItsNewName) {
    mountTmpfs(scratch / "other", "size=64m,mode=0755");
    const std::string source = home("A.app");
    const std::string destination = scratch / "other/A.app";
    struct Case {
        const char* from;
        const char* to;
        unsigned flags;                                         // of renameat2
        std::vector<std::pair<std::string, std::string>> kept;  // its path now, and in the bundle
    };
    const Case cases[] = {
        {"Other/d0", "Other/renamed", 0, {{"Other/renamed", "Other/d0"}}},
        {"Docs/b", "Docs/c", 0, {{"Docs/c", "Docs/b"}}},
        {"Docs", "Other", RENAME_EXCHANGE, {{"Docs", "Other"}, {"Other", "Docs"}}},
        {"Docs/a", "Other/d1", RENAME_EXCHANGE, {{"Docs/a", "Other/d1"}, {"Other/d1", "Docs/a"}}},
        {"Other/d1", "Docs/d1", 0, {{"Docs/d1", "Other/d1"}}},
        {"Docs/b", "Other/d0/b", 0, {{"Other/d0/b", "Docs/b"}}},
    };
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, 4u}) {
            const std::string what =
                std::string(c.from) + " -> " + c.to + ", " + std::to_string(threads) + " thread(s)";
            makeBundle(source);
            const Manifest bundle = manifest(source);
            Platform::Fd held;
            bool renamed = false;
            Platform::testing::setHook([&](Moment moment, std::string_view) {
                if (moment == Moment::beforeSourceRemoval)
                    held.reset(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (moment == Moment::removalEntry && !renamed) {
                    renamed = true;
                    ASSERT_EQ(0, ::renameat2(held.get(), c.from, held.get(), c.to, c.flags)) << what;
                }
            });
            const std::string failure =
                failureOf([&] { Platform::move(source, destination, allow, {.copyThreads = threads}); });
            Platform::testing::setHook({});
            EXPECT_TRUE(renamed) << what;
            // What stays: each renamed entry as it was in the bundle, and the folders it is in.
            Manifest expected;
            const Manifest left = manifest(source);
            std::vector<std::string> messages;
            for (const auto& [now, was] : c.kept) {
                for (const auto& [path, line] : bundle)
                    if (path == was || path.starts_with(was + "/"))
                        expected[now + path.substr(was.size())] = line;
                for (std::string folder = now; folder != ".";) {
                    const std::size_t slash = folder.rfind('/');
                    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
                    if (left.contains(folder)) expected[folder] = left.at(folder);
                }
                messages.push_back(
                    "mv " + source + " → " + destination +
                    ": the bundle was moved, but what changed in the source during the move "
                    "was kept in A.app: " +
                    now + (c.kept.size() > 1 ? " and " + std::to_string(c.kept.size() - 1) + " more" : ""));
            }
            EXPECT_EQ(expected, left) << what;
            EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(), failure))
                << what << ": " << failure;
            EXPECT_EQ(bundle, manifest(destination)) << what;
            EXPECT_EQ((std::vector<std::string>{"A.app", "foreign", "link"}),
                      sortedEntriesOf(scratch / "home"))
                << what;
            ASSERT_EQ(0, std::system(("rm -rf " + source + " " + destination).c_str()));
        }
    }
}

// A file of two names in the record: once the removal took one name (which changes the file's
// change time), the other may still go at its own place, but not under a name the user gave it
// after that, nor once its mode changed.
TEST_F(Race, AFileOfSeveralNamesGoesOnlyAtItsPlacesOnceOneOfThemWent) {
    using Platform::detail::SourceRecord;
    const std::string dir = home("Docs");
    makeDir(dir, 0755, kUser, kUserGroup);
    writeFile(dir + "/h", "both", 0644, kUser, kUserGroup);
    ASSERT_EQ(0, ::link((dir + "/h").c_str(), (dir + "/h2").c_str()));
    const struct stat folder = lstatOf(dir);
    SourceRecord record;
    record.start();
    const auto place = [&](const char* name) { return record.placeOf(folder, record.nameHash(name)); };
    SourceRecord::Batch seen;
    record.record(seen, place("h"), lstatOf(dir + "/h"));
    record.record(seen, place("h2"), lstatOf(dir + "/h2"));
    ASSERT_TRUE(record.add(seen));
    record.seal();

    EXPECT_TRUE(record.mayRemove(place("h"), lstatOf(dir + "/h")));
    ASSERT_EQ(0, ::unlink((dir + "/h").c_str()));
    EXPECT_TRUE(record.mayRemove(place("h2"), lstatOf(dir + "/h2")));
    ASSERT_EQ(0, ::rename((dir + "/h2").c_str(), (dir + "/h3").c_str()));
    EXPECT_FALSE(record.mayRemove(place("h3"), lstatOf(dir + "/h3")));
    ASSERT_EQ(0, ::rename((dir + "/h3").c_str(), (dir + "/h2").c_str()));
    EXPECT_TRUE(record.mayRemove(place("h2"), lstatOf(dir + "/h2")));
    ASSERT_EQ(0, ::chmod((dir + "/h2").c_str(), 0600));
    EXPECT_FALSE(record.mayRemove(place("h2"), lstatOf(dir + "/h2")));
}

// While the source is removed it is out of sight: a kill of the process at that moment leaves
// nothing of the source in view, only a hidden folder of root's, which the next move out of
// that folder removes.
TEST_F(Race, ASourceIsOutOfSightWhileItIsRemovedAndWhatAKillLeavesGoesWithTheNextMove) {
    mountTmpfs(scratch / "other", "size=64m,mode=0755");
    const std::string source = home("A.app");
    makeTree(source, 3, 20, 10, kUser, kUserGroup);
    const Manifest bundle = manifest(source);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Platform::testing::setHook([](Moment moment, std::string_view) {
            if (moment == Moment::removalEntry) ::raise(SIGKILL);
        });
        (void)failureOf([&] { Platform::move(source, scratch / "other/A.app", allow, {.copyThreads = 1}); });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the removal was never reached";
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(bundle, manifest(scratch / "other/A.app"));
    const std::vector<std::string> left = sortedEntriesOf(scratch / "home");  // a dot first
    ASSERT_EQ(3u, left.size());
    const std::string hidden = scratch / ("home/" + left.front());
    EXPECT_EQ(0u, left.front().rfind(".A.app.kolvane-staging-", 0)) << left.front();
    EXPECT_EQ(0u, lstatOf(hidden).st_uid);
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), lstatOf(hidden).st_mode);

    makeTree(home("B.app"), 1, 1, 10, kUser, kUserGroup);
    Platform::move(home("B.app"), scratch / "other/B.app", allow);
    EXPECT_EQ((std::vector<std::string>{"foreign", "link"}), sortedEntriesOf(scratch / "home"));
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A kill of the process after the source went out of sight, before it was confirmed as copied
// or while it is removed with something changed in it: what the user wrote into the source
// while it was still in view, after the copy was confirmed, is not lost. The next move out of
// that folder puts the source, or what is left of it, back in view beside the published copy.
TEST_F(Race, WhatWasWrittenIntoTheSourceInViewSurvivesAKillWhileItIsOutOfSight) {
    struct Case {
        const char* what;
        bool write;   // Docs/a rewritten once the copy is published, before the source is hidden
        Moment kill;  // where the process is killed
        bool whole;   // the source comes back whole (else: what the removal had not reached)
    };
    int row = 0;
    for (const Case& c :
         {Case{"a rewrite, killed once the source is hidden", true, Moment::sourceHidden, true},
          Case{"no change, killed once the source is hidden", false, Moment::sourceHidden, true},
          Case{"a rewrite, killed during the removal", true, Moment::removalEntry, false}}) {
        SCOPED_TRACE(c.what);
        const std::string other = scratch / ("other" + std::to_string(++row));
        mountTmpfs(other, "size=64m,mode=0755");
        const std::string source = home("A.app");
        const std::string destination = other + "/A.app";
        makeBundle(source);
        const Manifest bundle = manifest(source);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Platform::testing::setHook([&](Moment moment, std::string_view) {
                if (moment == Moment::beforeSourceRemoval && c.write) {
                    const int fd = ::open((source + "/Docs/a").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                    if (fd < 0 || ::write(fd, "v2", 2) != 2) ::_exit(2);
                    ::close(fd);
                }
                if (moment == c.kill) ::raise(SIGKILL);
            });
            (void)failureOf([&] { Platform::move(source, destination, allow, {.copyThreads = 1}); });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the moment was never reached";
        EXPECT_EQ(bundle, manifest(destination));
        EXPECT_FALSE(exists(source));  // out of sight until a sweep

        makeTree(home("B.app"), 1, 1, 10, kUser, kUserGroup);
        Platform::move(home("B.app"), other + "/B.app", allow);
        EXPECT_EQ((std::vector<std::string>{"A.app", "foreign", "link"}), sortedEntriesOf(scratch / "home"));
        EXPECT_EQ(c.write ? "v2" : "v1", contentOf(source + "/Docs/a"));
        if (c.whole && !c.write) {
            EXPECT_EQ(bundle, manifest(source));
        }
        if (c.whole) {
            EXPECT_TRUE(exists(source + "/Other"));
        }
        EXPECT_EQ(kUser, lstatOf(source).st_uid);
        ASSERT_EQ(0, std::system(("rm -rf " + source).c_str()));
    }
}

}  // namespace
