// Attacks by the connecting user on the batches the helper runs for them. Each leaves the
// root-owned canary tree exactly as it was (checked by the fixture) and shows what else held.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "ServiceFixture.h"

namespace HelperTest {
namespace {

using namespace TestSupport;

class AttackTest : public ServiceFixture {};

// A process of the user swaps path components for links to the canary in a tight loop, in
// the path of the bundle and inside a bundle it was given, while batches move bundles in and
// out, hand them over and touch them.
TEST_F(AttackTest, SwappingPathComponentsForLinksNeverReachesOutside) {
    const std::string work = home() + "/work";
    const std::string real = work + "/d";
    const std::string decoy = work + "/l";
    makeDir(work, 0755, kUser, kUserGroup);
    makeDir(real, 0755, kUser, kUserGroup);
    makeBundle(real + "/A.app");
    const std::string given = apps() + "/B.app";
    makeBundle(given, 0, 0);
    ASSERT_EQ(0, ::chown(given.c_str(), kUser, 0));
    makeDir(given + "/sub");
    writeFile(given + "/sub/file", "x");
    ASSERT_EQ(kSuccess(), run({{"chown", given}}));

    Child attacker(kUser, kUserGroup, [&] {
        if (::symlink((canary() + "/UsersDir").c_str(), decoy.c_str()) != 0) _exit(1);
        if (::symlink((canary() + "/A.app").c_str(), (given + "/lnk").c_str()) != 0) _exit(1);
        while (true) {
            ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, (given + "/sub").c_str(), AT_FDCWD, (given + "/lnk").c_str(),
                        RENAME_EXCHANGE);
        }
    });
    Helper::Service service(policy(), gid_);
    const std::string inside = real + "/A.app";
    const std::string installed = apps() + "/A.app";
    int succeeded = 0;
    int failed = 0;
    // At least 4,000 batches, and more on a busy machine until the attack was met both ways.
    for (int i = 0; i < 4000 || ((succeeded == 0 || failed == 0) && i < 40000); ++i) {
        HelperShared::KolvaneHelperProtocol::Batch batch;
        switch (i % 4) {
            case 0:
                batch = {{"move", inside, installed}};
                break;
            case 1:
                batch = {{"chown", installed}, {"touch", installed}};
                break;
            case 2:
                batch = {{"move", installed, inside}};
                break;
            default:
                batch = {{"chown", inside}, {"touch", inside}, {"chown", given}};
                break;
        }
        (run(service, batch).success ? succeeded : failed)++;
        for (const std::string& name : entriesOf(apps())) {
            ASSERT_FALSE(S_ISLNK(lstatOf(apps() + "/" + name).st_mode)) << name << " is a link";
        }
    }
    attacker.stop();
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0) << "the attack was never met";
}

// A bundle holding a hard link to another user's file (allowed by fs.protected_hardlinks,
// since that file is 0666), a link to the canary and a FIFO.
TEST_F(AttackTest, HardLinksLinksAndFifosInsideABundle) {
    const std::string victim = volume() + "/victim";
    writeFile(victim, "someone else's", 0666, kUserWithoutRecord, kGroupWithoutRecord);
    const std::string evil = volume() + "/Evil.app";
    makeBundle(evil);
    Child planter(kUser, kUserGroup, [&] {
        if (::link(victim.c_str(), (evil + "/Contents/victim").c_str()) != 0) _exit(1);
        if (::symlink((canary() + "/A.app/binary").c_str(), (evil + "/Contents/canary").c_str()) != 0)
            _exit(2);
        if (::mkfifo((evil + "/Contents/pipe").c_str(), 0600) != 0) _exit(3);
    });
    ASSERT_TRUE(planter.wait());

    EXPECT_EQ(kSuccess(), run({{"chown", evil}}));
    EXPECT_EQ(kUserWithoutRecord, lstatOf(victim).st_uid);
    EXPECT_EQ(kUser, lstatOf(evil + "/Contents/canary").st_uid);  // the link itself

    const Manifest before = manifest(evil);
    const Reply reply = run({{"move", evil, apps() + "/Evil.app"}});
    EXPECT_FALSE(reply.success);
    EXPECT_EQ("mv " + evil + " → " + apps() +
                  "/Evil.app: cannot move the device node, FIFO or socket Contents/pipe: "
                  "Operation not supported",
              reply.message.value_or(""));
    EXPECT_EQ(before, manifest(evil));
    EXPECT_TRUE(entriesOf(apps()).empty());
}

}  // namespace
}  // namespace HelperTest
