// An overlayfs root, as in most containers: directories show the overlay's device number,
// regular files their layer's. The file system is told by the mount, so chown and the staged
// copy treat every entry of the overlay as theirs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "Platform/FileOps.h"
#include "TestSupport.h"

namespace {

using namespace TestSupport;

class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        mountTmpfs(scratch / "lower", "size=32m,mode=0755");
        mountTmpfs(scratch / "upperfs", "size=32m,mode=0755");
        makeDir(scratch / "upperfs/upper");
        makeDir(scratch / "upperfs/work");
        makeDir(scratch / "lower/Applications");
        makeDir(scratch / "lower/home", 0755, kUser, kUserGroup);
        for (const char* name : {"X.app", "Y.app", "Z.app"}) {
            const std::string bundle = scratch / "lower/Applications/" + name;
            makeTree(bundle, 3, 4, 100);
            makeDir(bundle + "/Contents");
            makeDir(bundle + "/Contents/MacOS");
            writeFile(bundle + "/Contents/MacOS/bin", "#!/bin/sh\n", 0755);
        }
        makeDir(scratch / "root");
        // Without redirect_dir, renaming a directory of the lower layer gives EXDEV.
        const std::string options = "lowerdir=" + (scratch / "lower") +
                                    ",upperdir=" + (scratch / "upperfs/upper") +
                                    ",workdir=" + (scratch / "upperfs/work") + ",redirect_dir=off";
        ASSERT_EQ(0, ::mount("overlay", (scratch / "root").c_str(), "overlay", 0, options.c_str()));
        mountTmpfs(scratch / "other", "size=32m,mode=0755");
    }
    Scratch scratch;
};

TEST_F(Overlay, ChownReownsEveryEntryAndMovesWorkWithinAndOutOfTheOverlay) {
    const std::string x = scratch / "root/Applications/X.app";
    ASSERT_NE(lstatOf(x).st_dev, lstatOf(x + "/Contents/MacOS/bin").st_dev) << "not the overlay's shape";
    Platform::chownTree(x, kUser, kUserGroup, allow);
    std::size_t entries = 0;
    for (const auto& [rel, line] : manifest(x)) {
        ++entries;
        EXPECT_EQ(kUser, lstatOf(rel == "." ? x : x + "/" + rel).st_uid) << rel;
    }
    EXPECT_EQ(1u + 3 * 5 + 2 + 1, entries);

    // Within the overlay: rename gives EXDEV, so the bundle is copied inside the same mount.
    const std::string y = scratch / "root/Applications/Y.app";
    const Manifest bundle = manifest(y);
    Platform::move(y, scratch / "root/home/Y.app", allow);
    EXPECT_EQ(bundle, manifest(scratch / "root/home/Y.app"));
    EXPECT_FALSE(exists(y));

    const std::string z = scratch / "root/Applications/Z.app";
    const Manifest other = manifest(z);
    Platform::move(z, scratch / "other/Z.app", allow);
    EXPECT_EQ(other, manifest(scratch / "other/Z.app"));
    EXPECT_FALSE(exists(z));
}

}  // namespace
