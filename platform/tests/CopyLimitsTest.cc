// Moves across file systems at their limits: holes and free space, attributes that cannot be
// kept, failures that name the entry, and sources that could not be removed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "Platform/FileOps.h"
#include "Platform/Testing.h"
#include "SpaceGuard.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;
using Platform::testing::Moment;

constexpr off_t kSparseSize = 100'000'000'000;  // 100 GB, almost all of it a hole

std::uint64_t freeBytes(const std::string& path) {
    struct statvfs vfs;
    EXPECT_EQ(0, ::statvfs(path.c_str(), &vfs)) << path;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::string readAt(const std::string& path, off_t at, std::size_t length) {
    const Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text(length, '?');
    EXPECT_EQ(static_cast<ssize_t>(length), ::pread(fd.get(), text.data(), length, at)) << path << " @" << at;
    return text;
}

void writeAt(const std::string& path, off_t at, const std::string& text) {
    const Platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::pwrite(fd.get(), text.data(), text.size(), at)) << path;
}

std::string xattrOf(const std::string& path, const char* name) {
    char value[256];
    const ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

// Sets or clears an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL: chattr +i, +a).
void setFlag(const std::string& path, int flag, bool on) {
    const Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(0, ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags)) << path;
    flags = on ? flags | flag : flags & ~flag;
    ASSERT_EQ(0, ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags)) << path;
}
void setImmutable(const std::string& path, bool on) { setFlag(path, FS_IMMUTABLE_FL, on); }
int flagsOf(const std::string& path) {
    const Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    return ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 ? flags : -1;
}

// An access ACL (system.posix_acl_access, as setfacl writes it): the owner rwx, user `uid`
// r-x, the group, the mask and others r-x (the mode stays 0755).
std::string accessAcl(uid_t uid) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 5, uid}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 5, ~0u}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

class Limits : public ::testing::Test {
protected:
    void SetUp() override { makeDir(scratch / "src"); }
    void TearDown() override { Platform::testing::setHook({}); }
    std::string context(const std::string& from, const std::string& to) const {
        return "mv " + from + " → " + to;
    }
    Scratch scratch;
};

// A file of 100 GB with a few bytes of data (one span across a range boundary of the
// parallel copy) moves onto a file system of 64 MB: its holes stay holes, alone and in a
// bundle, copied by one thread or in ranges by several.
TEST_F(Limits, ASparseFileKeepsItsHoles) {
    mountTmpfs(scratch / "small", "size=64m,mode=0755");
    const std::pair<off_t, std::string> data[] = {
        {0, "head"}, {4 * 1024 * 1024 - 2, "edge"}, {37'000'000'000, "middle"}, {kSparseSize - 4, "tail"}};
    for (const bool inBundle : {false, true}) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(inBundle ? "in a bundle" : "alone") + ", threads " +
                         std::to_string(threads));
            const std::string source = scratch / "src/S.app";
            const std::string file = inBundle ? source + "/Contents/disk.img" : source;
            if (inBundle) {
                makeDir(source, 0755, kUser, kUserGroup);
                makeDir(source + "/Contents", 0755, kUser, kUserGroup);
                writeFile(source + "/Contents/Info.plist", "dense", 0644, kUser, kUserGroup);
            }
            writeFile(file, "", 0640, kUser, kUserGroup);
            ASSERT_EQ(0, ::truncate(file.c_str(), kSparseSize));
            for (const auto& [at, text] : data) writeAt(file, at, text);

            const std::string destination = scratch / "small/S.app";
            EXPECT_EQ(
                "", failureOf([&] { Platform::move(source, destination, allow, {.copyThreads = threads}); }));
            const std::string copy = inBundle ? destination + "/Contents/disk.img" : destination;
            const struct stat st = lstatOf(copy);
            EXPECT_EQ(kSparseSize, st.st_size);
            EXPECT_LE(st.st_blocks * 512, 1024 * 1024);
            EXPECT_EQ(0640u, st.st_mode & 07777);
            EXPECT_EQ(kUser, st.st_uid);
            for (const auto& [at, text] : data) EXPECT_EQ(text, readAt(copy, at, text.size())) << at;
            EXPECT_EQ(std::string(8, '\0'), readAt(copy, 50'000'000'000, 8));
            if (inBundle) {
                EXPECT_EQ("dense", readAt(destination + "/Contents/Info.plist", 0, 5));
            }
            EXPECT_FALSE(exists(source));
            ASSERT_EQ(0, std::system(("rm -rf " + destination).c_str()));
        }
    }
}

// A file system that reports no size (tmpfs with size=0 has no limit) has nothing to guard: a
// bundle moves onto it.
TEST_F(Limits, AFileSystemWithoutASizeTakesTheCopy) {
    mountTmpfs(scratch / "unsized", "size=0,mode=0755");
    makeTree(scratch / "src/U.app", 2, 3, 1024 * 1024, kUser, kUserGroup);
    writeFile(scratch / "src/F.app", std::string(1024 * 1024, 'f'));
    const Manifest bundle = manifest(scratch / "src/U.app");
    EXPECT_EQ("",
              failureOf([&] { Platform::move(scratch / "src/U.app", scratch / "unsized/U.app", allow); }));
    EXPECT_EQ("",
              failureOf([&] { Platform::move(scratch / "src/F.app", scratch / "unsized/F.app", allow); }));
    EXPECT_EQ(bundle, manifest(scratch / "unsized/U.app"));
    EXPECT_EQ(1024 * 1024, lstatOf(scratch / "unsized/F.app").st_size);
}

// A dense file larger than the destination's free space is refused before any of its data is
// written, alone or in a bundle, with the sizes in the message; nothing is left on either side.
TEST_F(Limits, AFileLargerThanTheFreeSpaceIsRefusedBeforeItsDataIsCopied) {
    mountTmpfs(scratch / "small", "size=16m,mode=0755");
    const std::string big(20 * 1024 * 1024, 'd');
    for (const bool inBundle : {false, true}) {
        SCOPED_TRACE(inBundle ? "in a bundle" : "alone");
        const std::string source = scratch / "src/B.app";
        if (inBundle) {
            makeTree(source, 3, 5, 1000, kUser, kUserGroup);
            makeDir(source + "/Contents");
            writeFile(source + "/Contents/big", big);
        } else {
            writeFile(source, big);
        }
        const Manifest before = manifest(scratch / "src");
        bool bigStarted = false;
        Platform::testing::setHook([&](Moment moment, std::string_view name) {
            if (moment == Moment::beforeFileData && (name == "Contents/big" || name.empty()))
                bigStarted = true;
        });
        const std::string destination = scratch / "small/B.app";
        const std::string failure = failureOf([&] { Platform::move(source, destination, allow); });
        Platform::testing::setHook({});
        if (inBundle) {
            // Refused when the file comes, or as soon as the count beside the copy has the total.
            EXPECT_EQ(0u, failure.find(context(source, destination) + ": ")) << failure;
            EXPECT_NE(std::string::npos, failure.find(" takes 20.")) << failure;
            EXPECT_NE(std::string::npos,
                      failure.find(" MiB free for ordinary users, of which 1.6 MiB stay free"))
                << failure;
            EXPECT_TRUE(failure.ends_with(": No space left on device")) << failure;
        } else {
            EXPECT_EQ(
                context(source, destination) +
                    ": B.app takes 20.0 MiB and the destination has 16.0 MiB free for ordinary users, of "
                    "which 1.6 MiB stay free: No space left on device",
                failure);
        }
        EXPECT_FALSE(bigStarted);
        EXPECT_EQ(before, manifest(scratch / "src"));
        EXPECT_TRUE(entriesOf(scratch / "small").empty());
        ASSERT_EQ(0, std::system(("rm -rf " + source).c_str()));
    }
}

// A bundle of many files, none too large on its own, whose whole does not fit: refused before
// any byte is copied (no file's data begun, nothing staged), by its size and the free space.
// Its file system holds more than the destination's room, so it is counted first.
TEST_F(Limits, ABundleThatCannotFitIsRefusedBeforeAnyByteIsCopied) {
    mountTmpfs(scratch / "src/disk", "size=64m,mode=0755");
    mountTmpfs(scratch / "small", "size=16m,mode=0755");
    const std::string source = scratch / "src/disk/B.app";
    makeTree(source, 3, 10, 1024 * 1024, kUser, kUserGroup);  // 30 files of 1 MiB
    const Manifest before = manifest(source);
    bool copying = false;
    Platform::testing::setHook([&](Moment moment, std::string_view) {
        if (moment == Moment::beforeFileData) copying = true;
    });
    const std::string destination = scratch / "small/B.app";
    const std::string failure = failureOf([&] { Platform::move(source, destination, allow); });
    Platform::testing::setHook({});
    EXPECT_EQ(0u, failure.find(context(source, destination) + ": B.app takes 30.")) << failure;
    EXPECT_TRUE(failure.ends_with(
        " MiB and the destination has 16.0 MiB free for ordinary users, of which 1.6 MiB stay free: No space "
        "left on device"))
        << failure;
    EXPECT_FALSE(copying);
    EXPECT_TRUE(entriesOf(scratch / "small").empty());
    EXPECT_EQ(before, manifest(source));
}

// One file system under two mounts: btrfs subvolumes, XFS (reflink) bind mounts. A move between
// them shares the files' extents, so a bundle larger than the free space moves, taking next to
// no room, with its data and holes. Each file system is made here, on a loop device that goes
// with its mounts.
TEST_F(Limits, ACopyThatSharesItsExtentsIsNotRefusedForRoomItDoesNotTake) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Row {
        const char* name;
        std::string make;  // shell lines: $image, $fs, $home and $apps are set
    };
    const std::vector<Row> rows = {
        {"btrfs, two subvolumes",
         "mkfs.btrfs -q -f \"$image\" && mount -o loop \"$image\" \"$fs\" && "
         "btrfs -q subvolume create \"$fs/home\" && btrfs -q subvolume create \"$fs/apps\" && "
         "mount -o loop,subvol=home \"$image\" \"$home\" && mount -o loop,subvol=apps \"$image\" \"$apps\""},
        {"XFS, two bind mounts",
         "mkfs.xfs -q -f -m reflink=1 \"$image\" && mount -o loop \"$image\" \"$fs\" && "
         "mkdir \"$fs/home\" \"$fs/apps\" && mount --bind \"$fs/home\" \"$home\" && "
         "mount --bind \"$fs/apps\" \"$apps\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = scratch / row.name;
        const std::string image = dir + "/fs.img", fs = dir + "/fs", home = dir + "/home",
                          apps = dir + "/apps";
        for (const std::string& folder : {dir, fs, home, apps}) makeDir(folder);
        writeFile(image, "");
        ASSERT_EQ(0, ::truncate(image.c_str(), static_cast<off_t>(320 * kMiB)));
        struct Unmount {
            std::vector<std::string> paths;
            ~Unmount() {
                for (const std::string& path : paths) ::umount2(path.c_str(), MNT_DETACH);
            }
        } unmount{{apps, home, fs}};
        const std::string script = "image='" + image + "' fs='" + fs + "' home='" + home + "' apps='" + apps +
                                   "'; " + row.make + " >/dev/null 2>&1";
        if (std::system(script.c_str()) != 0)
            GTEST_SKIP() << row.name << ": not here (its mkfs, loop devices)";
        const std::string source = home + "/Big.app";
        makeDir(source, 0755, kUser, kUserGroup);
        makeDir(source + "/Contents", 0755, kUser, kUserGroup);
        for (int i = 0; i < 4; ++i)
            writeFile(source + "/Contents/blob" + std::to_string(i),
                      std::string(48 * kMiB, static_cast<char>('a' + i)), 0644, kUser, kUserGroup);
        writeFile(source + "/Contents/sparse", "", 0644, kUser, kUserGroup);
        ASSERT_EQ(0, ::truncate((source + "/Contents/sparse").c_str(), static_cast<off_t>(64 * kMiB)));
        writeAt(source + "/Contents/sparse", 32 * kMiB, "middle");
        ::sync();
        const std::uint64_t freeBefore = freeBytes(apps);
        ASSERT_LT(freeBefore, 192 * kMiB) << "the bundle would fit anyway";
        const Manifest before = manifest(source);
        const std::string destination = apps + "/Big.app";
        EXPECT_EQ("", failureOf([&] { Platform::move(source, destination, allow); }));
        EXPECT_EQ(before, manifest(destination));
        EXPECT_EQ("middle", readAt(destination + "/Contents/sparse", 32 * kMiB, 6));
        EXPECT_LE(lstatOf(destination + "/Contents/sparse").st_blocks * 512, static_cast<blkcnt_t>(kMiB));
        EXPECT_FALSE(exists(source));
        ::sync();
        EXPECT_GT(freeBytes(apps) + 16 * kMiB, freeBefore) << "the copy took room it did not need";
    }
}

// ext4 keeps blocks for root (mkfs.ext4 -m): they are free (f_bfree) but not for ordinary
// users (f_bavail), and the copy, which may not use them, counts only the latter. The file
// system is made here, on a loop device that goes with its mount.
TEST_F(Limits, BlocksReservedForRootAreNotFreeForTheCopy) {
    const std::string image = scratch / "ext4.img";
    const std::string mounted = scratch / "ext4";
    makeDir(mounted);
    writeFile(image, "");
    ASSERT_EQ(0, ::truncate(image.c_str(), 64 * 1024 * 1024));
    if (std::system(("mkfs.ext4 -q -F -m 50 " + image + " >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("mount -o loop -t ext4 " + image + " " + mounted + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no ext4 on a loop device here (mkfs.ext4, loop devices)";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};
    struct statvfs vfs;
    ASSERT_EQ(0, ::statvfs(mounted.c_str(), &vfs));
    const std::uint64_t reserved = (vfs.f_bfree - vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t usable = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(reserved, 16u * 1024 * 1024);
    // Larger than what ordinary users may take, smaller than that with root's blocks.
    const std::string source = scratch / "src/R.app";
    writeFile(source, std::string(usable + reserved / 2, 'r'));
    const std::string destination = mounted + "/R.app";
    const std::string failure = failureOf([&] { Platform::move(source, destination, allow); });
    EXPECT_EQ(0u, failure.find(context(source, destination) + ": R.app takes ")) << failure;
    EXPECT_NE(std::string::npos,
              failure.find(" and the destination has " + Platform::detail::byteSize(usable) +
                           " free for ordinary users, of which "))
        << failure;
    EXPECT_TRUE(failure.ends_with(" stay free: No space left on device")) << failure;
    EXPECT_TRUE(exists(source));
    EXPECT_FALSE(exists(destination));
}

// Each file is judged before its data, whatever was judged before it: one that does not fit
// is refused, naming it; one that fits only since another writer freed room is not, since the
// free space is read again before a refusal.
TEST_F(Limits, EachFileIsJudgedBeforeItsData) {
    mountTmpfs(scratch / "small", "size=64m,mode=0755");  // 6.4 MiB stay free
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::string filler = scratch / "small/filler";
    {
        const Platform::Fd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_EQ(0,
                  ::fallocate(fd.get(), 0, 0, static_cast<off_t>(freeBytes(scratch / "small") - 20 * kMiB)));
    }
    const Platform::Fd folder(::open((scratch / "small").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string context = "mv";
    Platform::detail::SpaceGuard space(folder.get(), 1, context);
    EXPECT_EQ(
        "mv: Contents/big takes 30.0 MiB and the destination has 20.0 MiB free for ordinary users, of "
        "which 6.4 MiB stay free: No space left on device",
        failureOf([&] { space.checkFile(30 * kMiB, "Contents/big"); }));
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    EXPECT_EQ("", failureOf([&] { space.checkFile(30 * kMiB, "Contents/fits"); }));
}

// Another writer fills the destination while a bundle is copied, leaving less free than the
// margin: the copy stops before the file system is full, its staging item goes, the source stays.
TEST_F(Limits, TheCopyStopsWhenTheFreeSpaceFallsBelowTheMarginMeanwhile) {
    mountTmpfs(scratch / "small", "size=64m,mode=0755");  // 6.4 MiB stay free
    const std::string source = scratch / "src/M.app";
    makeTree(source, 1, 30, 1024 * 1024, kUser, kUserGroup);
    const Manifest before = manifest(source);
    int files = 0;
    Platform::testing::setHook([&](Moment moment, std::string_view) {
        if (moment != Moment::beforeFileData || ++files != 10) return;
        const std::uint64_t leave = 5 * 1024 * 1024;
        const Platform::Fd filler(
            ::open((scratch / "small/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_EQ(0,
                  ::fallocate(filler.get(), 0, 0, static_cast<off_t>(freeBytes(scratch / "small") - leave)));
    });
    const std::string failure =
        failureOf([&] { Platform::move(source, scratch / "small/M.app", allow, {.copyThreads = 1}); });
    Platform::testing::setHook({});
    EXPECT_GE(files, 10);
    EXPECT_EQ(0u, failure.find(context(source, scratch / "small/M.app") + ": ")) << failure;
    EXPECT_TRUE(failure.ends_with(" of which 6.4 MiB stay free: No space left on device")) << failure;
    EXPECT_EQ(std::string::npos, failure.find("copying the data")) << failure;
    EXPECT_EQ(std::vector<std::string>{"filler"}, entriesOf(scratch / "small"));
    EXPECT_EQ(before, manifest(source));
}

// A file capability (one set in a user namespace has a root id of that namespace's own), a
// security.* attribute that the daemon may not set and the trusted.* ones it may not even list
// (it runs without CAP_SYS_ADMIN) are left out of the copy; other attributes arrive, an ACL too.
TEST_F(Limits, AttributesThatCannotBeKeptAreLeftOut) {
    mountTmpfs(scratch / "other", "size=16m,mode=0755");
    struct Case {
        const char* label;
        std::vector<int> dropped;
        const char* labelInCopy;  // the security.* attribute, as the copy has it
    };
    const Case cases[] = {
        {"as root", {}, "confidential"},
        {"with the unit's capabilities", {CAP_SYS_ADMIN, CAP_SETFCAP}, "(none)"},
    };
    const std::string acl = accessAcl(kUser);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string source = scratch / "src/C.app";
        makeDir(source, 0755, kUser, kUserGroup);
        writeFile(source + "/t", "#!/bin/sh\n", 0755, kUser, kUserGroup);
        vfs_ns_cap_data capability{};
        capability.magic_etc = VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE;
        capability.data[0].permitted = 1u << CAP_NET_RAW;
        capability.rootid = 100000;  // root of a user namespace the user made
        ASSERT_EQ(
            0, ::setxattr((source + "/t").c_str(), "security.capability", &capability, sizeof capability, 0));
        ASSERT_EQ(0, ::setxattr((source + "/t").c_str(), "security.label", "confidential", 12, 0));
        ASSERT_EQ(0, ::setxattr((source + "/t").c_str(), "user.origin", "download", 8, 0));
        ASSERT_EQ(0, ::setxattr((source + "/t").c_str(), "trusted.origin", "download", 8, 0));
        ASSERT_EQ(0,
                  ::setxattr((source + "/t").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0));
        const std::string destination = scratch / "other/C.app";
        EXPECT_TRUE(withoutCapabilities(c.dropped, [&] {
            EXPECT_EQ("", failureOf([&] { Platform::move(source, destination, allow); }));
            EXPECT_EQ("(none)", xattrOf(destination + "/t", "security.capability"));
            EXPECT_EQ(c.labelInCopy, xattrOf(destination + "/t", "security.label"));
            EXPECT_EQ("download", xattrOf(destination + "/t", "user.origin"));
            // trusted.* is root's alone to list: without CAP_SYS_ADMIN the daemon sees none.
            EXPECT_EQ(c.dropped.empty() ? "download" : "(none)",
                      xattrOf(destination + "/t", "trusted.origin"));
            EXPECT_EQ(acl, xattrOf(destination + "/t", "system.posix_acl_access")) << "the ACL was not kept";
            EXPECT_EQ("#!/bin/sh\n", readAt(destination + "/t", 0, 10));
            EXPECT_EQ(0755u, lstatOf(destination + "/t").st_mode & 07777);
            EXPECT_FALSE(exists(source));
        }));
        ASSERT_EQ(0, std::system(("rm -rf " + source + " " + destination).c_str()));
    }
}

// A failure in the copy names the entry and what was being done to it; nothing stays behind.
TEST_F(Limits, ACopyFailureNamesTheEntry) {
    // Its attributes share the space of 16 inodes: a large one does not fit.
    mountTmpfs(scratch / "other", "size=16m,nr_inodes=16,mode=0755");
    const std::string source = scratch / "src/E.app";
    makeTree(source, 2, 2, 100);
    makeDir(source + "/Contents");
    makeDir(source + "/Contents/Resources");
    writeFile(source + "/Contents/Resources/t", "data");
    const std::string large(60000, 'x');
    ASSERT_EQ(
        0, ::setxattr((source + "/Contents/Resources/t").c_str(), "user.big", large.data(), large.size(), 0));
    const Manifest before = manifest(source);
    EXPECT_EQ(
        context(source, scratch / "other/E.app") +
            ": copying the extended attribute user.big of Contents/Resources/t: No space left on device",
        failureOf([&] { Platform::move(source, scratch / "other/E.app", allow); }));
    EXPECT_EQ(before, manifest(source));
    EXPECT_TRUE(entriesOf(scratch / "other").empty());
}

// The source's folder on a read-only mount, or one that may not be changed (immutable): the
// source could not be removed after the copy, so nothing is copied, and the message says why.
TEST_F(Limits, ASourceThatCouldNotBeRemovedIsNotCopied) {
    mountTmpfs(scratch / "other", "size=16m,mode=0755");
    makeDir(scratch / "src/home");
    makeTree(scratch / "src/home/A.app", 2, 2, 100, kUser, kUserGroup);
    const std::string source = scratch / "src/home/A.app";
    const std::string destination = scratch / "other/A.app";
    const Manifest before = manifest(source);
    // Read-only for the daemon, as the unit's file-system protection makes a folder.
    makeDir(scratch / "ro");
    ASSERT_EQ(0,
              ::mount((scratch / "src/home").c_str(), (scratch / "ro").c_str(), nullptr, MS_BIND, nullptr));
    ASSERT_EQ(0,
              ::mount(nullptr, (scratch / "ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    EXPECT_EQ(
        context(scratch / "ro/A.app", destination) +
            ": the source's folder is read-only for the helper, so the source could not be removed after "
            "copying; nothing was copied: Read-only file system",
        failureOf([&] { Platform::move(scratch / "ro/A.app", destination, allow); }));
    EXPECT_TRUE(entriesOf(scratch / "other").empty());
    // The other operations on it say the same, changing nothing (a chown's failure of the bundle
    // itself is always "Operation not permitted").
    EXPECT_EQ("touch " + (scratch / "ro/A.app") + ": Read-only file system",
              failureOf([&] { Platform::touch(scratch / "ro/A.app", allow); }));
    EXPECT_EQ("chown " + (scratch / "ro/A.app") + ": Operation not permitted",
              failureOf([&] { Platform::chownTree(scratch / "ro/A.app", kUser, kUserGroup, allow); }));
    EXPECT_EQ(before, manifest(source));

    setImmutable(scratch / "src/home", true);
    const std::string immutable = failureOf([&] { Platform::move(source, destination, allow); });
    setImmutable(scratch / "src/home", false);
    EXPECT_EQ(context(source, destination) +
                  ": the helper may not change the source's folder, so the source could not be removed after "
                  "copying; nothing was copied: Operation not permitted",
              immutable);
    EXPECT_TRUE(entriesOf(scratch / "other").empty());
    EXPECT_EQ(before, manifest(source));
}

// An entry of the bundle that may not be removed (immutable, append-only): a move across file
// systems would publish the copy and then leave it in the source too, so it stops before that,
// naming the entry, with nothing copied and the source whole. On one file system the bundle is
// renamed with the entry as it is.
TEST_F(Limits, ABundleHoldingAnEntryThatMayNotBeRemovedIsNotCopied) {
    mountTmpfs(scratch / "other", "size=16m,mode=0755");
    const struct {
        const char* name;
        const char* entry;
        int flag;
    } rows[] = {
        {"an immutable file", "Contents/locked", FS_IMMUTABLE_FL},
        {"an append-only file", "Contents/locked", FS_APPEND_FL},
        {"an immutable folder", "Contents", FS_IMMUTABLE_FL},
        {"the bundle itself immutable", "", FS_IMMUTABLE_FL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string source = scratch / "src/L.app";
        makeDir(source, 0755, kUser, kUserGroup);
        makeDir(source + "/Contents", 0755, kUser, kUserGroup);
        writeFile(source + "/Contents/locked", "kept", 0644, kUser, kUserGroup);
        const std::string locked = source + (*row.entry == 0 ? "" : "/") + row.entry;
        setFlag(locked, row.flag, true);
        const Manifest before = manifest(source);
        const std::string destination = scratch / "other/L.app";
        EXPECT_EQ(context(source, destination) + ": " + (*row.entry == 0 ? "the bundle" : row.entry) +
                      " is immutable or append-only, so the source could not be removed after copying; "
                      "nothing was moved: Operation not permitted",
                  failureOf([&] { Platform::move(source, destination, allow); }));
        EXPECT_TRUE(entriesOf(scratch / "other").empty());
        EXPECT_EQ(before, manifest(source));
        if (*row.entry != 0) {
            const std::string renamed = scratch / "src/M.app";
            EXPECT_EQ("", failureOf([&] { Platform::move(source, renamed, allow); }));
            EXPECT_EQ(before, manifest(renamed));
            EXPECT_NE(0, flagsOf(renamed + "/" + row.entry) & row.flag);
            ASSERT_EQ(0, ::rename(renamed.c_str(), source.c_str()));
        }
        setFlag(locked, row.flag, false);
        ASSERT_EQ(0, std::system(("rm -rf " + source).c_str()));
    }
}

// A source on a FUSE mount (bindfs over a folder of the user's): one that root may enter is
// copied through it and removed through it like any other; one its user mounted for herself
// alone (no allow_other) is refused to root by the kernel, and the move fails at once with
// nothing changed. Either way the bundle is whole in one place.
TEST_F(Limits, ASourceOnAFuseMountIsMovedWholeOrNotAtAll) {
    if (::access("/usr/bin/bindfs", X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no FUSE here (/dev/fuse, bindfs from the Debian package bindfs)";
    mountTmpfs(scratch / "other", "size=16m,mode=0755");
    makeDir(scratch / "src/real", 0755, kUser, kUserGroup);
    makeDir(scratch / "src/fuse", 0755, kUser, kUserGroup);
    const std::string asUser = "setpriv --reuid=" + std::to_string(kUser) +
                               " --regid=" + std::to_string(kUserGroup) + " --clear-groups ";
    const struct {
        const char* name;
        std::string mount;  // the command that mounts it
        bool moved;
    } rows[] = {
        {"root may enter", "bindfs", true},
        {"mounted by its user for herself", asUser + "bindfs --no-allow-other", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeTree(scratch / "src/real/F.app", 2, 2, 100, kUser, kUserGroup);
        const Manifest before = manifest(scratch / "src/real/F.app");
        const std::string mount = row.mount + " " + (scratch / "src/real") + " " + (scratch / "src/fuse");
        ASSERT_EQ(0, std::system(mount.c_str())) << mount;
        const std::string source = scratch / "src/fuse/F.app";
        const std::string destination = scratch / "other/F.app";
        const std::string failure = failureOf([&] { Platform::move(source, destination, allow); });
        EXPECT_EQ(0, ::umount2((scratch / "src/fuse").c_str(), MNT_DETACH));
        if (row.moved) {
            EXPECT_EQ("", failure);
            EXPECT_EQ(before, manifest(destination));
            EXPECT_FALSE(exists(scratch / "src/real/F.app"));
        } else {
            EXPECT_EQ(context(source, destination) + ": Permission denied", failure);
            EXPECT_EQ(before, manifest(scratch / "src/real/F.app"));
            EXPECT_TRUE(entriesOf(scratch / "other").empty());
        }
        ASSERT_EQ(0, std::system(("rm -rf " + destination + " " + (scratch / "src/real/F.app")).c_str()));
    }
}

}  // namespace
