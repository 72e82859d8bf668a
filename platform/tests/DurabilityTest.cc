// A move across file systems is on disk before its source is removed, and it does not wait
// for what other programs are writing. Needs a disk file system below /var/tmp; the page
// states are read with cachestat(2). Run alone: a sync from another test would write the
// other program's data this test watches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Platform/FileOps.h"
#include "Platform/Testing.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;
using Durability = Platform::MoveOptions::Durability;

#ifndef XFS_SUPER_MAGIC
#define XFS_SUPER_MAGIC 0x58465342
#endif
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

// Pages of the open file that are dirty or being written back; nullopt without cachestat.
std::optional<std::uint64_t> unwrittenPages(int fd) {
    struct {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;  // to the end
    } range;
    struct {
        std::uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    if (::syscall(SYS_cachestat, fd, &range, &stat, 0) != 0) return std::nullopt;
    return stat.dirty + stat.writeback;
}

// Whether a seccomp filter restricts this process's system calls ("Seccomp: 2").
bool underSeccompFilter() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Seccomp:")) return line.find('2') != std::string::npos;
    return false;
}

std::uint64_t unwrittenPagesOf(const std::string& path) {
    const Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return fd ? unwrittenPages(fd.get()).value_or(0) : 0;
}

// Unwritten pages of every regular file at or below `root`.
std::uint64_t unwrittenPagesBelow(const std::string& root) {
    namespace fs = std::filesystem;
    if (fs::is_regular_file(fs::symlink_status(root))) return unwrittenPagesOf(root);
    std::uint64_t pages = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.is_symlink()) pages += unwrittenPagesOf(entry.path());
    return pages;
}

class Durable : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/var/tmp/kolvane-durable-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(templ));
        disk_ = templ;
        struct statfs fs;
        ASSERT_EQ(0, ::statfs(disk_.c_str(), &fs));
        if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC && fs.f_type != BTRFS_SUPER_MAGIC)
            GTEST_SKIP() << "/var/tmp is not on ext4, xfs or btrfs: no disk to write back to";
        const Platform::Fd probe(::open(disk_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!unwrittenPages(probe.get()).has_value()) {
            const std::string error = std::strerror(errno);
            const std::string failed =
                "cachestat(2), which tells written pages from unwritten ones, fails here (" + error + "): ";
            if (underSeccompFilter()) GTEST_SKIP() << failed << "a seccomp filter (a container's?) denies it";
            GTEST_SKIP() << failed << "the kernel has none (Linux 6.5 brought it)";
        }
    }
    void TearDown() override {
        Platform::testing::setHook({});
        if (!disk_.empty()) std::filesystem::remove_all(disk_);
    }

    std::string disk_;
    Scratch scratch;
};

// At the moment the copy is published, and so when the source would be removed, no page of the
// copy is still only in memory: whichever way it was made durable, for a tree and for one file
// (a copy published before its sync could be kept by a power cut under its name, in part). Write-back is not
// started early, so only the durability step writes the data; a move that skips it leaves pages unwritten,
// which the check sees.
TEST_F(Durable, TheCopyIsOnDiskBeforeItIsPublished) {
    struct Case {
        const char* label;
        Durability durability;
        bool written;  // false: the move that skips making the copy durable
    };
    const Case cases[] = {
        {"syncfs", Durability::fileSystem, true},
        {"fsync of each entry", Durability::ownEntries, true},
        {"chosen", Durability::automatic, true},
        {"not made durable", Durability::automatic, false},
    };
    for (const bool tree : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (tree ? ", a tree" : ", one file"));
            const std::string source = scratch / "A.app";
            const std::string destination = disk_ + "/A.app";
            if (tree)
                makeTree(source, 20, 20, 20'000, kUser, kUserGroup);
            else
                writeFile(source, std::string(8 << 20, 'x'), 0644, kUser, kUserGroup);
            const Manifest before = manifest(source);
            std::optional<std::uint64_t> unwritten;
            std::optional<std::uint64_t> unwrittenWhenPublished;
            Platform::testing::setHook([&](Platform::testing::Moment moment, std::string_view staged) {
                if (moment == Platform::testing::Moment::beforePublish)
                    unwrittenWhenPublished = unwrittenPagesBelow(disk_ + "/" + std::string(staged));
                if (moment == Platform::testing::Moment::beforeSourceRemoval)
                    unwritten = unwrittenPagesBelow(destination);
            });
            const Platform::MoveOptions options{
                .copyThreads = 4, .durability = c.durability, .writeBackPerFile = false};
            if (c.written)
                Platform::move(source, destination, allow, options);
            else
                Platform::testing::moveNotDurable(source, destination, allow, options);
            Platform::testing::setHook({});
            ASSERT_TRUE(unwritten.has_value());
            ASSERT_TRUE(unwrittenWhenPublished.has_value());
            if (c.written) {
                EXPECT_EQ(0u, *unwrittenWhenPublished);
                EXPECT_EQ(0u, *unwritten);
            } else {
                EXPECT_GT(*unwritten, 0u);
            }
            EXPECT_EQ(before, manifest(destination));
            EXPECT_FALSE(exists(source));
            std::filesystem::remove_all(destination);
        }
    }
}

// Another program has 256 MiB waiting to be written to the same file system. The move of a
// small tree leaves that data alone (its own entries are synced), while a syncfs would have
// written it all first.
TEST_F(Durable, AMoveDoesNotWaitForOtherProgramsData) {
    const std::string other = disk_ + "/other-program.data";
    const std::string source = scratch / "A.app";
    const std::string destination = disk_ + "/A.app";
    // On a busy machine the kernel's flusher, or another program's sync, may write the other
    // data during a move that left it alone; a move that waits for it writes it every time. So
    // the chosen way gets a few tries, and fails only if the other data was written in each.
    constexpr int kTries = 4;
    for (const Durability durability : {Durability::automatic, Durability::fileSystem}) {
        const bool chosen = durability == Durability::automatic;
        SCOPED_TRACE(chosen ? "chosen" : "syncfs");
        std::uint64_t left = 0;
        for (int attempt = 0; attempt < (chosen ? kTries : 1) && (attempt == 0 || left == 0); ++attempt) {
            writeFile(other, std::string(256 << 20, 'o'));
            ASSERT_GT(unwrittenPagesOf(other), 0u) << "the other program's data was written back at once";
            makeTree(source, 5, 20, 1'000, kUser, kUserGroup);
            Platform::move(source, destination, allow, {.durability = durability});
            EXPECT_EQ(0u, unwrittenPagesBelow(destination));
            left = unwrittenPagesOf(other);
            std::filesystem::remove_all(destination);
            std::filesystem::remove(other);
        }
        if (chosen)
            EXPECT_GT(left, 0u) << "the move waited for the other program's data, in each of " << kTries
                                << " tries";
        else
            EXPECT_EQ(0u, left);
    }
}

}  // namespace
