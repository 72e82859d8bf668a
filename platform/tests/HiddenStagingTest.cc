// The staging copy of a move across file systems is hidden from users while it is filled:
// held right after it is made and in the middle of the copy, it is root's and 0700 (0600 for
// one file), and a user can neither list it, nor open, nor create anything in it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/FileOps.h"
#include "Platform/Testing.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;
using Platform::testing::Moment;

// Whether every attempt of a user to reach into the staging item `staging` is refused.
bool hiddenFromUser(const std::string& staging, bool directory) {
    Child child(kUser, kUserGroup, [&] {
        const auto refused = [](int result) { return result < 0 && errno == EACCES; };
        if (directory) {
            DIR* listing = ::opendir(staging.c_str());
            if (listing != nullptr || errno != EACCES) throw std::runtime_error("listed");
            if (!refused(
                    ::open((staging + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)))
                throw std::runtime_error("created");
            if (!refused(::open((staging + "/Contents/a").c_str(), O_RDONLY | O_CLOEXEC)))
                throw std::runtime_error("opened");
        } else {
            if (!refused(::open(staging.c_str(), O_RDONLY | O_CLOEXEC))) throw std::runtime_error("read");
            if (!refused(::open(staging.c_str(), O_WRONLY | O_CLOEXEC))) throw std::runtime_error("written");
        }
    });
    return child.wait();
}

class HiddenStaging : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(scratch / "src");
        mountTmpfs(scratch / "other", "size=64m,mode=0755");
    }
    void TearDown() override {
        Platform::testing::setHook({});
        ::umask(umask_);
    }
    Scratch scratch;
    mode_t umask_ = ::umask(022);
};

TEST_F(HiddenStaging, TheStagingCopyIsRootsAndClosedUnderEitherUmask) {
    // 022: what a shell gives; 077: the service unit's.
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        for (const bool directory : {true, false}) {
            SCOPED_TRACE(std::string(mask == 022 ? "umask 022" : "umask 077") +
                         (directory ? ", a bundle" : ", one file"));
            // Open modes a copy that took the source's mode would show.
            const std::string source = scratch / "src/A.app";
            if (directory) {
                makeDir(source, 0755, kUser, kUserGroup);
                makeDir(source + "/Contents", 0755, kUser, kUserGroup);
                writeFile(source + "/Contents/a", "a", 0644, kUser, kUserGroup);
                writeFile(source + "/Contents/b", std::string(300 * 1024, 'b'), 0644, kUser, kUserGroup);
            } else {
                writeFile(source, "one file", 0644, kUser, kUserGroup);
            }
            std::string staging;
            int checks = 0;
            Platform::testing::setHook([&](Moment moment, std::string_view name) {
                if (moment == Moment::afterStaging) staging = scratch / ("other/" + std::string(name));
                // Right after it is made, and once the copy of a file's data is under way.
                const bool midCopy =
                    moment == Moment::beforeFileData && (name == "Contents/b" || name.empty());
                if (moment != Moment::afterStaging && !midCopy) return;
                ++checks;
                const struct stat st = lstatOf(staging);
                EXPECT_EQ(0u, st.st_uid);
                EXPECT_EQ(directory ? 0700u : 0600u, st.st_mode & 07777);
                EXPECT_TRUE(hiddenFromUser(staging, directory));
            });
            ::umask(mask);
            EXPECT_EQ("", failureOf([&] {
                          Platform::move(source, scratch / "other/A.app", allow, {.copyThreads = 1});
                      }));
            ::umask(022);
            Platform::testing::setHook({});
            EXPECT_EQ(2, checks);
            // Published, it has the source's owner and mode.
            EXPECT_EQ(kUser, lstatOf(scratch / "other/A.app").st_uid);
            EXPECT_EQ(directory ? 0755u : 0644u, lstatOf(scratch / "other/A.app").st_mode & 07777);
            ASSERT_EQ(0, std::system(("rm -rf " + (scratch / "other/A.app")).c_str()));
        }
    }
}

// A stop of the daemon right before the copy is published, when the copy already has the
// source's owner and mode (0755): in a user's folder, where no sweep takes what a user owns,
// what the stop leaves is still root's and closed, and the next request that touches that
// folder takes it, a move into it or a touch of a bundle there, also once its owner renamed it
// (its attribute, not its name, says what it is).
TEST_F(HiddenStaging, WhatAStopBeforePublishingLeavesInAUsersFolderIsClosedAndGoesWithTheNextRequestThere) {
    const std::string folder = scratch / "other/user";
    makeDir(folder, 0755, kUser, kUserGroup);
    struct Row {
        bool directory;
        bool renamed;
        bool touch;  // else a move into the folder
    };
    for (const Row& row : {Row{true, false, false}, Row{false, false, true}, Row{true, true, true}}) {
        SCOPED_TRACE(std::string(row.directory ? "a bundle" : "one file") + (row.renamed ? ", renamed" : "") +
                     (row.touch ? ", then a touch" : ", then a move"));
        const std::string source = scratch / "src/A.app";
        if (row.directory) {
            makeTree(source, 2, 3, 100, kUser, kUserGroup);
            ASSERT_EQ(0, ::chmod(source.c_str(), 0755));
        } else {
            writeFile(source, "one file", 0644, kUser, kUserGroup);
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Platform::testing::setHook([](Moment moment, std::string_view) {
                if (moment == Moment::beforePublish) ::raise(SIGKILL);
            });
            (void)failureOf([&] { Platform::move(source, folder + "/A.app", allow); });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "publishing was never reached";
        const std::vector<std::string> left = entriesOf(folder);
        ASSERT_EQ(1u, left.size());
        std::string item = folder + "/" + left.front();
        EXPECT_EQ(0u, lstatOf(item).st_uid);
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), lstatOf(item).st_mode);
        EXPECT_TRUE(hiddenFromUser(item, true));
        if (row.renamed) {
            Child renaming(kUser, kUserGroup, [&] {
                if (::rename(item.c_str(), (folder + "/mine").c_str()) != 0)
                    throw std::runtime_error("rename");
            });
            ASSERT_TRUE(renaming.wait());
            item = folder + "/mine";
        }
        // What stays: the user's own folder of the same mode.
        makeDir(folder + "/Own", 0700, kUser, kUserGroup);

        const std::string next = row.touch ? folder + "/T.app" : scratch / "src/B.app";
        writeFile(next, "the next request", 0644, kUser, kUserGroup);
        const std::string arrived = row.touch ? "T.app" : "B.app";
        if (row.touch)
            EXPECT_EQ("", failureOf([&] { Platform::touch(next, allow); }));
        else
            EXPECT_EQ("", failureOf([&] { Platform::move(next, folder + "/B.app", allow); }));
        std::vector<std::string> now = entriesOf(folder);
        std::sort(now.begin(), now.end());
        std::vector<std::string> expected = {"Own", arrived};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, now);
        ASSERT_EQ(0, std::system(("rm -rf " + source + " " + folder + "/*").c_str()));
    }
}

// Wherever a stopped move left its staging folder, the same user's next move, wherever it goes,
// takes it: the move noted its folders while it ran. Another user's move does not.
TEST_F(HiddenStaging, WhatAStoppedMoveLeftGoesAtItsUsersNextMoveWherever) {
    Platform::setMoveNotes(scratch / "notes");
    const std::string folder = scratch / "other/user";
    makeDir(folder, 0755, kUser, kUserGroup);
    const std::string source = scratch / "src/A.app";
    makeTree(source, 2, 3, 100, kUser, kUserGroup);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Platform::testing::setHook([](Moment moment, std::string_view) {
            if (moment == Moment::beforePublish) ::raise(SIGKILL);
        });
        (void)failureOf([&] { Platform::move(source, folder + "/A.app", allow, {.user = kUser}); });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "publishing was never reached";
    ASSERT_EQ(1u, entriesOf(folder).size());
    ASSERT_EQ(1u, entriesOf(scratch / "notes").size());

    // Renames elsewhere, on the source's own file system.
    for (const uid_t user : {kUser + 1, kUser}) {
        writeFile(scratch / "src/B.app", "", 0644, user, kUserGroup);
        EXPECT_EQ("", failureOf([&] {
                      Platform::move(scratch / "src/B.app", scratch / "src/C.app", allow, {.user = user});
                  }));
        ASSERT_EQ(0, ::unlink((scratch / "src/C.app").c_str()));
        EXPECT_EQ(user == kUser ? 0u : 1u, entriesOf(folder).size()) << user;
    }
    EXPECT_TRUE(entriesOf(scratch / "notes").empty());
    EXPECT_TRUE(exists(source + "/d1/f1"));  // the source is whole
    Platform::removeMoveNotesIfEmpty();
    EXPECT_FALSE(exists(scratch / "notes"));
    Platform::setMoveNotes("");
}

}  // namespace
