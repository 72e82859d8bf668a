// The road of one request, end to end: the real daemon as root, the signed kolvanectl as a
// test user, real bundles on separate file systems. Runs inside tests/sandbox/sandbox.sh.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"

namespace E2e {
namespace {

// Given to the source before the move, so a time kept by the copy can be told from one set by the
// touch.
constexpr time_t kOldTime = 978307200;  // 2001-01-01, far from "now"

// Uses EXPECT because ASSERT works only in functions returning void. On failure the caller gets an
// all-zero struct and its later checks run against that.
struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path << ": " << std::strerror(errno);
    return st;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets access and modification time alike, and on a link itself, not on what it points to.
void setTimes(const std::string& path, time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// chmod follows mkdir and chown, because the umask may have removed bits from the first and chown
// may clear set-id bits.
void mkdirOwned(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path;
    ASSERT_EQ(0, chown(path.c_str(), uid, gid));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// A bundle whose items belong to several owners, with a link and an extended attribute.
void makeBundle(const std::string& app) {
    mkdirOwned(app, 0755, kAlice.uid, kAlice.gid);
    mkdirOwned(app + "/Contents", 0755, kAlice.uid, kAlice.gid);
    // Alice, bob and root each own something in the tree, so the later chown has to change items
    // at several depths, not just the top directory.
    mkdirOwned(app + "/Contents/MacOS", 0750, kBob.uid, kBob.gid);
    writeFile(app + "/Contents/Info.plist", "<plist>New</plist>\n", 0644, 0, 0);
    writeFile(app + "/Contents/MacOS/New", "#!/bin/sh\necho new\n", 0755, kAlice.uid, kAlice.gid);
    writeFile(app + "/Contents/Secret", "key\n", 0600, 0, 0);
    // The link target is relative, so it resolves inside Contents wherever the bundle is moved.
    // lchown is needed below because chown would follow the link and re-own MacOS instead.
    ASSERT_EQ(0, symlink("MacOS", (app + "/Contents/Resources").c_str()));
    ASSERT_EQ(0, lchown((app + "/Contents/Resources").c_str(), 0, 0));
    // The value is one byte with no terminator, which is why reading it back must return 1.
    ASSERT_EQ(0, setxattr((app + "/Contents/Info.plist").c_str(), "user.kolvane", "1", 1, 0));
    // Times are set last: writing a file or adding an entry to a directory would move its mtime to
    // now again.
    setTimes(app + "/Contents/Info.plist", kOldTime);
    setTimes(app, kOldTime);
}

std::vector<std::string> ownersInTree(const std::string& root) {
    // The nftw callback can't capture, so it reaches the result through this static, which is
    // valid only during the current walk.
    static std::vector<std::string>* found;
    std::vector<std::string> owners;
    found = &owners;
    nftw(
        root.c_str(),
        [](const char* path, const struct stat* st, int, FTW*) {
            // Only items that are not alice's are listed, with their path and owner, so an empty
            // result means that none was found. FTW_PHYS reports links themselves, so the
            // Resources link is judged by its own owner.
            if (st->st_uid != kAlice.uid || st->st_gid != kAlice.gid)
                found->push_back(std::string(path) + " " + std::to_string(st->st_uid) + ":" +
                                 std::to_string(st->st_gid));
            return 0;
        },
        16, FTW_PHYS);
    return owners;
}

// The run's verdicts as a user reads them: a batch that fails part-way says what ran; a link in
// a path is followed when it is the user's own (and said), and named, with the path to type,
// when it is not, since the helper opens no path through a link.
TEST(Road, VerdictsSayWhatRanAndWhatToType) {
    makeBundle("/var/folders/xy/T/New.app");
    mkdirOwned("/home/alice/Real", 0755, kAlice.uid, kAlice.gid);
    mkdirOwned("/home/alice/Real/Sub", 0755, kAlice.uid, kAlice.gid);
    makeBundle("/home/alice/Real/Mine.app");
    makeBundle("/home/alice/Real/Sub/Theirs.app");
    ASSERT_EQ(0, symlink("Real", "/home/alice/mine"));
    ASSERT_EQ(0, lchown("/home/alice/mine", kAlice.uid, kAlice.gid));
    ASSERT_EQ(0, symlink("/home/alice/Real", "/home/alice/roots"));  // root's
    Child daemon = startDaemon();

    const Result partly =
        kolvanectl(kAlice, {"run", "move", "/var/folders/xy/T/New.app", "/Applications/", "touch",
                            "/Applications/Missing.app", "chown", "/Applications/New.app"});
    EXPECT_EQ(1, partly.status);
    EXPECT_EQ(
        "kolvanectl: operation 2 of 3 (touch) failed: touch /Applications/Missing.app: No such file or "
        "directory; 1 (move) was done; 3 (chown) did not run\n",
        partly.err);
    EXPECT_EQ(0, access("/Applications/New.app/Contents/Info.plist", F_OK));

    const Result own = kolvanectl(kAlice, {"run", "move", "/home/alice/mine/Mine.app", "/Applications/"});
    EXPECT_EQ(0, own.status) << own.err;
    EXPECT_EQ(
        "kolvanectl: /home/alice/mine is a symbolic link and the helper follows none: sending "
        "/home/alice/Real/Mine.app\n",
        own.err);
    EXPECT_EQ(0, access("/Applications/Mine.app/Contents/Info.plist", F_OK));

    // The policy passes it (the folder it names is alice's); the helper's walk meets the link.
    const std::vector<std::string> theirs = {"run", "move", "/home/alice/roots/Sub/Theirs.app",
                                             "/Applications/Theirs.app"};
    const std::string advice =
        "/home/alice/roots in the path of /home/alice/roots/Sub/Theirs.app is a symbolic link that is not "
        "yours, and the helper follows no links: type /home/alice/Real/Sub/Theirs.app instead";
    const Result refused = kolvanectl(kAlice, theirs);
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ(
        "kolvanectl: mv /home/alice/roots/Sub/Theirs.app → /Applications/Theirs.app: a symbolic link in the "
        "path of /home/alice/roots/Sub/Theirs.app: Too many levels of symbolic links\nkolvanectl: " +
            advice + "\n",
        refused.err);
    std::vector<std::string> dry = theirs;
    dry.insert(dry.begin() + 1, "--dry-run");
    const Result rehearsed = kolvanectl(kAlice, dry);
    EXPECT_EQ(1, rehearsed.status);
    EXPECT_EQ("kolvanectl: operation 1 of 1 (move) would fail: " + advice + "; nothing would run\n",
              rehearsed.err);
    EXPECT_EQ(0, access("/home/alice/Real/Sub/Theirs.app/Contents/Info.plist", F_OK));
}

TEST(Road, InstallsDownloadedBundleForAlice) {
    const std::string source = "/var/folders/xy/T/New.app";
    const std::string target = "/Applications/New.app";
    makeBundle(source);
    const dev_t tmpDevice = lstatOf("/var/folders/xy/T").st_dev;
    Child daemon = startDaemon();

    // The two clock readings bracket the command, giving the range in which the touched mtime must
    // fall.
    const time_t before = std::time(nullptr);
    // One batch, in this order: the chown and the touch name the target, which exists only once
    // the move has been done.
    const Result r = kolvanectl(kAlice, {"run", "move", source, target, "chown", target, "touch", target});
    const time_t after = std::time(nullptr);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("success\n", r.out);
    EXPECT_EQ("", r.err);

    // Moved across file systems: gone from the temporary folder, whole in /Applications.
    EXPECT_EQ(-1, access(source.c_str(), F_OK));
    // Read once after the whole batch, so device, mode and mtime below all describe the finished
    // bundle.
    const struct stat app = lstatOf(target);
    // A different device means that a plain rename could not have moved the bundle, so its
    // contents, modes and attributes had to be copied.
    EXPECT_NE(tmpDevice, app.st_dev);
    EXPECT_TRUE(S_ISDIR(app.st_mode));
    EXPECT_EQ("<plist>New</plist>\n", contentOf(target + "/Contents/Info.plist"));
    EXPECT_EQ("#!/bin/sh\necho new\n", contentOf(target + "/Contents/MacOS/New"));
    EXPECT_EQ("key\n", contentOf(target + "/Contents/Secret"));
    char link[64] = {};
    // readlink doesn't terminate its result. The zeroed buffer and the byte held back leave a
    // terminator for the string comparison; 5 is the length of "MacOS".
    ASSERT_EQ(5, readlink((target + "/Contents/Resources").c_str(), link, sizeof link - 1));
    EXPECT_STREQ("MacOS", link);
    char attr[8] = {};
    EXPECT_EQ(1, getxattr((target + "/Contents/Info.plist").c_str(), "user.kolvane", attr, sizeof attr));
    EXPECT_STREQ("1", attr);
    // Modes survive the copy, even under the daemon's umask 077.
    EXPECT_EQ(0755u, app.st_mode & 07777);
    // The mask 07777 drops the file type bits. Under umask 077 a directory merely created with
    // 0750 would end up as 0700, so these values show that the mode was set explicitly.
    EXPECT_EQ(0750u, lstatOf(target + "/Contents/MacOS").st_mode & 07777);
    EXPECT_EQ(0644u, lstatOf(target + "/Contents/Info.plist").st_mode & 07777);
    EXPECT_EQ(0600u, lstatOf(target + "/Contents/Secret").st_mode & 07777);
    EXPECT_EQ(0755u, lstatOf(target + "/Contents/MacOS/New").st_mode & 07777);

    // Re-owned throughout, the link itself included.
    EXPECT_EQ(std::vector<std::string>{}, ownersInTree(target));

    // Touched: the bundle's mtime is now; items inside keep theirs.
    EXPECT_GE(app.st_mtim.tv_sec, before);
    EXPECT_LE(app.st_mtim.tv_sec, after);
    // Covers two things at once: the copy carries over the old time, and the touch stops at the
    // bundle's top directory.
    EXPECT_EQ(kOldTime, lstatOf(target + "/Contents/Info.plist").st_mtim.tv_sec);

    EXPECT_TRUE(daemon.running()) << describeStatus(daemon.poll());
}

// One row of the refusal table: `user` runs `args` through kolvanectl, which must print `message`
// and then `explanation`.
struct Refusal {
    const char* name;
    User user;
    std::vector<std::string> args;
    std::string message;
    std::string explanation;  // kolvanectl's line under the message: the rule and the path
};

// Each refused batch gets its exact message and changes nothing.
TEST(Road, RefusedBatchesChangeNothing) {
    makeBundle("/var/folders/xy/T/New.app");
    makeBundle("/var/folders/xy/T/Two.app");
    mkdirOwned("/Applications/Old.app", 0755, kAlice.uid, kAlice.gid);
    mkdirOwned("/home/alice/Mine.app", 0755, kAlice.uid, kAlice.gid);
    ASSERT_EQ(0, symlink("/var/folders/xy/T/New.app", "/var/folders/xy/T/Link.app"));
    ASSERT_EQ(0, lchown("/var/folders/xy/T/Link.app", kAlice.uid, kAlice.gid));
    writeFile("/var/folders/xy/T/notes.txt", "x", 0644, kAlice.uid, kAlice.gid);
    Child daemon = startDaemon();

    const std::vector<Refusal> refusals = {
        {"inside /Applications",
         kAlice,
         {"move", "/Applications/Old.app", "/Applications/Other.app"},
         "不在「应用程序」内部搬动：/Applications/Old.app → /Applications/Other.app",
         "both paths are in /Applications: the helper does not move a bundle from one place there to "
         "another"},
        {"symbolic link source",
         kAlice,
         {"move", "/var/folders/xy/T/Link.app", "/Applications/Link.app"},
         "不挪符号链接：/var/folders/xy/T/Link.app",
         "/var/folders/xy/T/Link.app is a symbolic link: the helper does not act on links; name the bundle "
         "itself"},
        {"target exists",
         kAlice,
         {"move", "/var/folders/xy/T/Two.app", "/Applications/Old.app"},
         "目标已存在：/Applications/Old.app",
         "/Applications/Old.app already exists: the helper never replaces anything; remove it or choose "
         "another "
         "name"},
        {"not a bundle",
         kAlice,
         {"move", "/var/folders/xy/T/notes.txt", "/Applications/notes.app"},
         "只能挪 .app：/var/folders/xy/T/notes.txt → /Applications/notes.app",
         "/var/folders/xy/T/notes.txt does not end in .app: the helper moves only application bundles"},
        {"bob in alice's home",
         kBob,
         {"move", "/home/alice/Mine.app", "/Applications/Mine.app"},
         "位置不在允许范围：/home/alice/Mine.app → /Applications/Mine.app",
         "/home/alice/Mine.app is not in a place the helper serves: /Applications, your home (/home/bob) or "
         "your own folders in /var/folders; a bundle of yours there goes through your home: move it there "
         "first (mv) and name it there"},
        {"bob in alice's temporary folder",
         kBob,
         {"move", "/var/folders/xy/T/New.app", "/home/bob/New.app"},
         "位置不在允许范围：/var/folders/xy/T/New.app → /home/bob/New.app",
         "the folder /var/folders/xy/T of /var/folders/xy/T/New.app is not yours: in your home and in "
         "/var/folders the helper serves only folders you own"},
        {"chown outside the policy",
         kAlice,
         {"chown", "/home/bob/Any.app"},
         "位置不在允许范围：/home/bob/Any.app",
         "/home/bob/Any.app is not in a place the helper serves: /Applications, your home (/home/alice) or "
         "your own "
         "folders in /var/folders"},
        {"second operation refused",
         kAlice,
         {"move", "/var/folders/xy/T/New.app", "/Applications/New.app", "touch", "/etc/passwd.app"},
         "位置不在允许范围：/etc/passwd.app",
         "/etc/passwd.app is not in a place the helper serves: /Applications, your home (/home/alice) or "
         "your own "
         "folders in /var/folders"},
    };
    for (const Refusal& c : refusals) {
        std::vector<std::string> args{"run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = kolvanectl(c.user, args);
        EXPECT_EQ(1, r.status) << c.name << ": " << r.out << r.err;
        // The helper's message as it is, and what it means.
        EXPECT_EQ("kolvanectl: " + c.message + "\nkolvanectl: " + c.explanation + "\n", r.err) << c.name;
        EXPECT_EQ("", r.out) << c.name;
    }
    // Nothing moved, not even the first operation of the last batch.
    EXPECT_EQ(0, access("/var/folders/xy/T/New.app/Contents/Info.plist", F_OK));
    EXPECT_EQ(-1, access("/Applications/New.app", F_OK));
    EXPECT_EQ(-1, access("/Applications/Mine.app", F_OK));
    EXPECT_EQ(kAlice.uid, lstatOf("/Applications/Old.app").st_uid);
    EXPECT_EQ(0, access("/home/alice/Mine.app", F_OK));
    EXPECT_EQ(kOldTime, lstatOf("/var/folders/xy/T/New.app").st_mtim.tv_sec);

    // An unintelligible batch, sent raw by a signed process of alice's.
    Child raw = spawnAs(kAlice, [] {
        RawConnection c;
        // A Run counts only once the helper has answered an earlier call of this process.
        if (!c.call("{\"method\":\"org.varlink.service.GetInfo\"}")) return 12;
        const auto reply = c.call(runRequest({{"move", "/var/folders/xy/T/New.app", "/Applications/New.app"},
                                              {"delete", "/Applications/Old.app"}}));
        const std::string expected = "{\"parameters\":{\"success\":false,\"message\":\"看不懂的请求\"}}";
        if (!reply) return 10;
        if (*reply != expected) {
            std::fprintf(stderr, "reply %s\n", reply->c_str());
            return 11;
        }
        return 0;
    });
    EXPECT_EQ("exit 0", describeStatus(raw.waitFor(patience(Seconds(30)))));
    EXPECT_EQ(-1, access("/Applications/New.app", F_OK));
    EXPECT_TRUE(daemon.running());
}

// An administrator starting the daemon by hand as an ordinary user is told why it cannot run.
TEST(Road, DaemonRefusesToRunWithoutRoot) {
    // Started directly as alice, with no startDaemon and no client, since the process is expected
    // to end by itself with status 1.
    const Result r = runAs(kAlice, {daemonPath()}, Seconds(10));
    EXPECT_EQ(1, r.status);
    // Only this phrase is required, so the rest of the message may change freely.
    EXPECT_NE(std::string::npos, r.err.find("must run as root")) << r.err;
}

}  // namespace
}  // namespace E2e
