// The request service: one reply per batch, everything checked before anything runs, and
// the failures of each step as the client sees them.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "ServiceFixture.h"

namespace HelperTest {
namespace {

using namespace TestSupport;

const std::string kUnintelligible = "看不懂的请求";

Reply refused(std::string message) { return {false, std::move(message)}; }

// Sets or clears the immutable flag, which makes even root's chown of the file fail.
void setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(0, ::ioctl(fd, FS_IOC_GETFLAGS, &flags));
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(0, ::ioctl(fd, FS_IOC_SETFLAGS, &flags));
    ::close(fd);
}

class ServiceTest : public ServiceFixture {};

TEST_F(ServiceTest, EachWayABatchEndsGivesItsOneReply) {
    const std::string a = home() + "/A.app";
    const std::string b = home() + "/B.app";
    const std::string toA = apps() + "/A.app";
    struct Row {
        const char* name;
        std::function<HelperShared::KolvaneHelperProtocol::Batch()> batch;
        Reply expected;
        std::function<void()> after;                              // what the file system must show
        std::function<HelperShared::HelperPolicy()> policy = {};  // the user's if unset
    };
    const std::string small = scratch / "Small";
    const std::string big = volume() + "/Big.app";
    Manifest bigBefore;
    const auto aStaysHome = [&] {
        EXPECT_TRUE(exists(a));
        EXPECT_FALSE(exists(toA));
    };
    const Row rows[] = {
        {"empty batch", [] { return HelperShared::KolvaneHelperProtocol::Batch{}; }, refused(kUnintelligible),
         aStaysHome},
        {"a good element and an unknown tag",
         [&] {
             return HelperShared::KolvaneHelperProtocol::Batch{{"move", a, toA}, {"copy", a, toA}};
         },
         refused(kUnintelligible), aStaysHome},
        {"a good element and a wrong count",
         [&] {
             return HelperShared::KolvaneHelperProtocol::Batch{{"move", a, toA}, {"touch"}};
         },
         refused(kUnintelligible), aStaysHome},
        {"the second operation refused",
         [&] {
             return HelperShared::KolvaneHelperProtocol::Batch{{"move", a, toA},
                                                               {"chown", scratch / "B.app"}};
         },
         refused("位置不在允许范围：" + (scratch / "B.app")), aStaysHome},
        {"the second move fails at execution",
         [&] {
             return HelperShared::KolvaneHelperProtocol::Batch{
                 {"move", a, toA}, {"move", home() + "/Gone.app", apps() + "/Gone.app"}};
         },
         refused("mv " + home() + "/Gone.app → " + apps() + "/Gone.app: No such file or directory"),
         [&] { EXPECT_TRUE(exists(toA)); }},
        {"the second move meets what the first one placed (checked again when it runs)",
         [&] {
             return HelperShared::KolvaneHelperProtocol::Batch{{"move", a, toA}, {"move", b, toA}};
         },
         refused("目标已存在：" + toA),
         [&] {
             EXPECT_TRUE(exists(toA + "/Contents/Info.plist"));
             EXPECT_TRUE(exists(b));
         }},
        {"1,001 operations: more than a batch may hold, so not even the first runs",
         [&] {
             HelperShared::KolvaneHelperProtocol::Batch batch{{"move", a, toA}};
             batch.resize(1001, {"touch", toA});
             return batch;
         },
         refused(kUnintelligible), aStaysHome},
        {"1,000 operations: as many as a batch may hold",
         [&] {
             HelperShared::KolvaneHelperProtocol::Batch batch{{"move", a, toA}};
             batch.resize(1000, {"touch", toA});
             return batch;
         },
         kSuccess(), [&] { EXPECT_TRUE(exists(toA)); }},
        {"touch of an absent bundle",
         [&] {
             return HelperShared::KolvaneHelperProtocol::Batch{{"touch", toA}};
         },
         refused("touch " + toA + ": No such file or directory"), aStaysHome},
        {"chown of an absent bundle",
         [&] {
             return HelperShared::KolvaneHelperProtocol::Batch{{"chown", toA}};
         },
         refused("chown " + toA + ": No such file or directory"), aStaysHome},
        {"a move onto a file system too small for the bundle fails before the copy",
         [&] {
             mountTmpfs(small, "size=1m,mode=0755");
             writeFile(big, std::string(3 * 1024 * 1024, 'b'), 0755, kUser, kUserGroup);
             bigBefore = manifest(big);
             return HelperShared::KolvaneHelperProtocol::Batch{{"move", big, small + "/Big.app"}};
         },
         refused(
             "mv " + big + " → " + small +
             "/Big.app: Big.app takes 3.0 MiB and the destination has 1.0 MiB free for ordinary users, of "
             "which 102.4 KiB stay free: No space left on device"),
         [&] {
             EXPECT_EQ(bigBefore, manifest(big));
             EXPECT_TRUE(entriesOf(small).empty());
         },
         [&] {
             HelperShared::HelperPolicy smallApps = policy();
             smallApps.applicationsRoots = {small};
             return smallApps;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle(a);
        makeBundle(b);
        HelperShared::KolvaneHelperProtocol::Batch batch = row.batch();
        Helper::Service service(row.policy ? row.policy() : policy(), gid_);
        EXPECT_EQ(row.expected, run(service, batch));
        row.after();
        ASSERT_EQ(0, std::system(("rm -rf " + a + " " + b + " " + toA).c_str()));
    }
}

TEST_F(ServiceTest, AnInstallBatchMovesHandsOverAndTouchesTheBundle) {
    for (const std::string& from : {home() + "/New.app", volume() + "/New.app"}) {
        SCOPED_TRACE(from);
        const std::string to = apps() + "/New.app";
        makeBundle(from, 0, 0);
        ASSERT_EQ(0, ::chown(from.c_str(), kUser, 0));  // root's items in a bundle of the user's
        const time_t before = ::time(nullptr);
        EXPECT_EQ(kSuccess(), run({{"move", from, to}, {"chown", to}, {"touch", to}}));
        EXPECT_FALSE(exists(from));
        for (const std::string& path : {to, to + "/Contents", to + "/Contents/Info.plist"}) {
            EXPECT_EQ(kUser, lstatOf(path).st_uid) << path;
            EXPECT_EQ(kUserGroup, lstatOf(path).st_gid) << path;
        }
        EXPECT_GE(lstatOf(to).st_mtim.tv_sec, before);
        ASSERT_EQ(0, std::system(("rm -rf " + to).c_str()));
    }
}

TEST_F(ServiceTest, ChecksComeBeforeTheFirstMoveSoTrashThenInstallIsRefused) {
    makeBundle(apps() + "/X.app", kUser, kUserGroup);
    makeDir(home() + "/.Trash", 0700, kUser, kUserGroup);
    makeDir(home() + "/New", 0755, kUser, kUserGroup);
    makeBundle(home() + "/New/X.app");
    EXPECT_EQ(refused("目标已存在：" + apps() + "/X.app"),
              run({{"move", apps() + "/X.app", home() + "/.Trash/X.app"},
                   {"move", home() + "/New/X.app", apps() + "/X.app"}}));
    EXPECT_TRUE(exists(apps() + "/X.app"));
    EXPECT_FALSE(exists(home() + "/.Trash/X.app"));
}

TEST_F(ServiceTest, ChownOfAPlainFileAndAFailureBelowTheBundleIsIgnored) {
    writeFile(apps() + "/F.app", "plain", 0644, kUser, 0);
    EXPECT_EQ(kSuccess(), run({{"chown", apps() + "/F.app"}}));
    EXPECT_EQ(kUser, lstatOf(apps() + "/F.app").st_uid);
    EXPECT_EQ(kUserGroup, lstatOf(apps() + "/F.app").st_gid);

    const std::string bundle = apps() + "/B.app";
    makeBundle(bundle, 0, 0);
    ASSERT_EQ(0, ::chown(bundle.c_str(), kUser, 0));
    writeFile(bundle + "/Contents/a-locked", "immutable");
    writeFile(bundle + "/Contents/z-after", "still handed over");
    setImmutable(bundle + "/Contents/a-locked", true);
    EXPECT_EQ(kSuccess(), run({{"chown", bundle}}));
    setImmutable(bundle + "/Contents/a-locked", false);
    EXPECT_EQ(0u, lstatOf(bundle + "/Contents/a-locked").st_uid);
    EXPECT_EQ(kUser, lstatOf(bundle + "/Contents/z-after").st_uid);
    EXPECT_EQ(kUser, lstatOf(bundle + "/Contents/Info.plist").st_uid);
}

// A uid and group that the user database does not pair: the group a chown gives is the one
// admission found for the user, never looked up again per batch.
class UserWithoutRecord : public ServiceFixture {
protected:
    UserWithoutRecord() : ServiceFixture(kUserWithoutRecord, kGroupWithoutRecord) {}
};

TEST_F(UserWithoutRecord, ChownGivesTheServedGroup) {
    makeBundle(apps() + "/A.app", 0, 0);
    ASSERT_EQ(0, ::chown((apps() + "/A.app").c_str(), kUserWithoutRecord, 0));
    EXPECT_EQ(kSuccess(), run({{"chown", apps() + "/A.app"}}));
    EXPECT_EQ(kUserWithoutRecord, lstatOf(apps() + "/A.app/Contents/Info.plist").st_uid);
    EXPECT_EQ(kGroupWithoutRecord, lstatOf(apps() + "/A.app/Contents/Info.plist").st_gid);
}

}  // namespace
}  // namespace HelperTest
