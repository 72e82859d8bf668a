// Other users' and root's bundles in /Applications stay theirs, end to end: alice, with the
// signed client, asks the real daemon to re-own them, move them out and plant code in them.
// Runs inside tests/sandbox/sandbox.sh.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"

namespace E2e {
namespace {

// Fixed parts of the expected refusal text. A refused chown or touch reads kLocation plus the
// path, and a refused move reads kLocation, source, kArrow, target, so the table below has to
// spell only the paths.
const std::string kLocation = "位置不在允许范围：";
const std::string kArrow = " → ";

// Makes one directory with exactly this mode and owner. mkdir filters its mode through the umask,
// so the chmod sets it again, and it comes last because a chown may clear set-id bits. A failed
// ASSERT returns from this helper only; the calling test carries on.
void mkdirOwned(const std::string& path, mode_t mode, User owner) {
    ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path << ": " << std::strerror(errno);
    ASSERT_EQ(0, chown(path.c_str(), owner.uid, owner.gid)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// A bundle of `owner`'s with a private file, a tool and a plug-in folder.
void makeBundle(const std::string& app, User owner) {
    // Parents come before children, since mkdir creates a single level. The result is six items:
    // four directories and two files.
    mkdirOwned(app, 0755, owner);
    mkdirOwned(app + "/Contents", 0755, owner);
    mkdirOwned(app + "/Contents/MacOS", 0755, owner);
    mkdirOwned(app + "/Contents/PlugIns", 0755, owner);
    // The app's own path goes into the bytes of both files, so a file swapped between two bundles
    // changes the manifest even when mode and owner match.
    writeFile(app + "/Contents/MacOS/tool", "#!/bin/sh\necho " + app + "\n", 0755, owner.uid, owner.gid);
    writeFile(app + "/Contents/Secret", "the key of " + app + "\n", 0600, owner.uid, owner.gid);
}

// A file that can't be opened yields an empty string, not an error.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Type, mode, owner, group and bytes of every item below `root`, by path.
std::map<std::string, std::string> manifest(const std::string& root) {
    // nftw takes a plain function pointer with no context argument, so its lambda can't capture;
    // this static hands it the map. It points at the local of the current call, so two walks must
    // not overlap.
    static std::map<std::string, std::string>* found;
    std::map<std::string, std::string> items;
    found = &items;
    const int rc = nftw(
        root.c_str(),
        [](const char* path, const struct stat* st, int, FTW*) {
            std::string line = std::to_string(st->st_mode) + " " + std::to_string(st->st_uid) + ":" +
                               std::to_string(st->st_gid);
            // Directories and links are described by their metadata alone. The mode is printed in
            // decimal with the type bits in it: a regular file of mode 0600 is 0100600, shown as
            // 33152. Times are left out, so a change of mtime alone doesn't show.
            if (S_ISREG(st->st_mode)) line += " " + contentOf(path);
            (*found)[path] = line;
            // Zero tells nftw to go on; another value would end the walk early.
            return 0;
        },
        16, FTW_PHYS);
    // A failed walk is recorded as an entry of its own, so it can't pass for an intact tree when
    // compared with a complete manifest. Item paths start with `root`, so the key doesn't collide
    // with them.
    if (rc != 0) items["(walk)"] = "failed: " + std::string(std::strerror(errno));
    return items;
}

TEST(Owners, AliceCannotTakeOrPlantIntoOthersBundlesYetInstallsAndTrashesHerOwn) {
    makeBundle("/Applications/Root.app", kRoot);
    makeBundle("/Applications/Bob.app", kBob);
    makeBundle("/Applications/Alice.app", kAlice);
    makeBundle("/home/alice/Evil.app", kAlice);
    makeBundle("/var/folders/xy/T/New.app", kAlice);
    mkdirOwned("/home/alice/.Trash", 0700, kAlice);
    const std::string root = "/Applications/Root.app";
    const std::string bob = "/Applications/Bob.app";
    // The snapshots are taken before the daemon starts, so whatever it might change at startup
    // counts as a difference too.
    const auto rootsBefore = manifest(root);
    const auto bobsBefore = manifest(bob);
    const auto applications = manifest("/Applications");
    const auto aliceHome = manifest("/home/alice");
    Child daemon = startDaemon();

    const std::string evil = "/home/alice/Evil.app";
    // Each row is one operation alice may not do, with the message naming the paths as she gave
    // them. The rows cover taking a whole bundle, moving it out, moving her own bundle into it,
    // and acting on a path inside it.
    const struct {
        const char* name;
        std::vector<std::string> op;
        std::string message;
    } refusals[] = {
        {"chown root's", {"chown", root}, kLocation + root},
        {"chown bob's", {"chown", bob}, kLocation + bob},
        {"move root's out",
         {"move", root, "/home/alice/Root.app"},
         kLocation + root + kArrow + "/home/alice/Root.app"},
        {"move bob's to the trash",
         {"move", bob, "/home/alice/.Trash/Bob.app"},
         kLocation + bob + kArrow + "/home/alice/.Trash/Bob.app"},
        {"plant into root's",
         {"move", evil, root + "/Contents/PlugIns/Evil.app"},
         kLocation + evil + kArrow + root + "/Contents/PlugIns/Evil.app"},
        {"plant into bob's",
         {"move", evil, bob + "/Contents/PlugIns/Evil.app"},
         kLocation + evil + kArrow + bob + "/Contents/PlugIns/Evil.app"},
        {"chown inside bob's",
         {"chown", bob + "/Contents/PlugIns/X.app"},
         kLocation + bob + "/Contents/PlugIns/X.app"},
        {"touch inside root's",
         {"touch", root + "/Contents/PlugIns/X.app"},
         kLocation + root + "/Contents/PlugIns/X.app"},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> args{"run"};
        args.insert(args.end(), c.op.begin(), c.op.end());
        // Each operation is sent as a batch of its own, so one refusal can't hide another.
        const Result r = kolvanectl(kAlice, args);
        EXPECT_EQ(1, r.status) << c.name << ": " << r.out << r.err;
        // Finding the text at position 0 makes it a prefix check. The message must be followed by
        // a second "kolvanectl: " line, whose wording is left open here.
        EXPECT_EQ(0u, r.err.find("kolvanectl: " + c.message + "\nkolvanectl: ")) << c.name << ": " << r.err;
    }
    // Compared once after all the refusals, so a failure here doesn't tell which row caused it.
    EXPECT_EQ(applications, manifest("/Applications"));
    EXPECT_EQ(aliceHome, manifest("/home/alice"));

    // The road of one request, then her own bundle to the trash.
    const std::string installed = "/Applications/New.app";
    const Result road = kolvanectl(kAlice, {"run", "move", "/var/folders/xy/T/New.app", installed, "chown",
                                            installed, "touch", installed});
    EXPECT_EQ(0, road.status) << road.err;
    struct stat secret {};
    EXPECT_EQ(0, lstat((installed + "/Contents/Secret").c_str(), &secret));
    // The file was alice's before the move, and she must still own it after the copy and the
    // chown.
    EXPECT_EQ(kAlice.uid, secret.st_uid);
    const Result trash =
        kolvanectl(kAlice, {"run", "move", "/Applications/Alice.app", "/home/alice/.Trash/Alice.app"});
    EXPECT_EQ(0, trash.status) << trash.err;
    EXPECT_EQ(0, access("/home/alice/.Trash/Alice.app/Contents/Secret", F_OK));
    EXPECT_EQ(-1, access("/Applications/Alice.app", F_OK));

    // Root's and bob's bundles are still exactly as they were.
    EXPECT_EQ(rootsBefore, manifest(root));
    EXPECT_EQ(bobsBefore, manifest(bob));
    // Six is the bundle itself, Contents, MacOS, PlugIns, tool and Secret. Without this count, two
    // equally empty or failed walks would satisfy the comparison of root's manifests above.
    EXPECT_EQ(6u, rootsBefore.size());
    EXPECT_TRUE(daemon.running()) << describeStatus(daemon.poll());
}

}  // namespace
}  // namespace E2e
