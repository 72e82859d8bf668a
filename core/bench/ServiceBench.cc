// One install batch (move, chown, touch of a 1,001-entry bundle) through Service, in process,
// side by side with `sh -c` running the three PrivOp::shell lines. Run as root.
//   ServiceBench [repetitions]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "BenchSupport.h"
#include "HelperShared/PrivOp.h"
#include "TestSupport.h"
#include "core/Service.h"

namespace {

using namespace Bench;
using HelperShared::PrivOp;

// 1 + 10 directories + 990 files of 4 KiB.
constexpr int kDirs = 10;
constexpr int kFilesPerDir = 99;
constexpr std::size_t kFileBytes = 4096;

// The rendering names /usr/sbin/chown; Debian keeps it in /bin.
std::string onThisSystem(std::string line) {
    const std::string first = "/usr/sbin/chown ";
    if (line.rfind(first, 0) == 0 && ::access("/usr/sbin/chown", X_OK) != 0)
        line.replace(0, first.size(), "/bin/chown ");
    return line;
}

void compare(const std::string& label, const std::string& home, const std::string& apps, int repetitions) {
    const std::string source = home + "/New.app";
    const std::string target = apps + "/New.app";
    Helper::Service service({home, TestSupport::kUser, {apps}}, TestSupport::kUserGroup);
    const std::vector<PrivOp> batch = {PrivOp::move(source, target), PrivOp::chown(target),
                                       PrivOp::touch(target)};
    const std::string script = onThisSystem(PrivOp::move(source, target).shell("nobody")) + " && " +
                               onThisSystem(PrivOp::chown(target).shell("nobody")) + " && " +
                               onThisSystem(PrivOp::touch(target).shell("nobody"));
    std::vector<double> viaService;
    std::vector<double> viaShell;
    for (int r = 0; r < repetitions; ++r) {
        for (int side = 0; side < 2; ++side) {
            TestSupport::makeTree(source, kDirs, kFilesPerDir, kFileBytes);
            // Root's items in a bundle of the user's: only its owner may have it re-owned.
            if (::chown(source.c_str(), TestSupport::kUser, 0) != 0) std::exit(1);
            ::sync();
            if (side == 0) {
                viaShell.push_back(seconds([&] { shell(script); }));
            } else {
                viaService.push_back(seconds([&] {
                    service.run(
                        std::span<const PrivOp>(batch),
                        [](bool ok, std::optional<std::string> message, std::optional<std::size_t>) {
                            if (!ok) {
                                std::fprintf(stderr, "batch failed: %s\n", message.value_or("").c_str());
                                std::exit(1);
                            }
                        },
                        nullptr);
                }));
            }
            shell("rm -rf " + quoted(target));
            ::sync();
        }
    }
    std::printf("install batch of 1,001 entries, %s (median of %d)\n", label.c_str(), repetitions);
    row("sh -c (mv && chown -R && touch)", median(viaShell), median(viaShell));
    row("Service::run (move, chown, touch)", median(viaService), median(viaShell));
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 9;
    TestSupport::enterPrivateMountNamespace();
    std::printf("%u cores; times are wall clock; the last column is the speed-up over the shell\n", cores());
    DiskDir disk;
    const std::string apps = disk.path() + "/Applications";
    TestSupport::makeDir(apps);
    const std::string diskHome = disk.path() + "/home";
    TestSupport::makeDir(diskHome, 0755, TestSupport::kUser, TestSupport::kUserGroup);
    compare("disk -> disk (a rename)", diskHome, apps, repetitions);
    TestSupport::Scratch tmpfs("size=1g,mode=0755");
    const std::string tmpHome = tmpfs.path() + "/home";
    TestSupport::makeDir(tmpHome, 0755, TestSupport::kUser, TestSupport::kUserGroup);
    compare("tmpfs -> disk (a copy; the helper includes its syncfs)", tmpHome, apps, repetitions);
}
