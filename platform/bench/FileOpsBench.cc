// Side by side in one run: the helper's chownTree against `chown -R -P`, and its move across
// file systems against `mv`. Run as root; it works in a private mount namespace.
//   FileOpsBench [repetitions]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "BenchSupport.h"
#include "Platform/FileOps.h"
#include "TestSupport.h"

namespace {

using namespace Bench;

const Platform::Recheck allow = [](const Platform::PinnedParents&) { return std::nullopt; };

// 1 + 1,000 directories + 99,000 files = 100,001 entries.
constexpr int kChownDirs = 1000;
constexpr int kChownFilesPerDir = 99;
// 100 directories of 100 files of 10,000 bytes: 10,101 entries, 100 MB.
constexpr int kMoveDirs = 100;
constexpr int kMoveFilesPerDir = 100;
constexpr std::size_t kMoveFileBytes = 10'000;

void chownSide(const std::string& where, const std::string& base, int repetitions) {
    const std::string tree = base + "/Tree.app";
    TestSupport::makeTree(tree, kChownDirs, kChownFilesPerDir, 0);
    ::sync();
    // Every run changes every entry: the owners alternate between two users.
    uid_t next = TestSupport::kUser;
    auto flip = [&] {
        return next = next == TestSupport::kUser ? TestSupport::kUserWithoutRecord : TestSupport::kUser;
    };
    shell("chown -R -P 1:1 " + quoted(tree));  // warm the caches
    std::vector<double> tool;
    const unsigned threadCounts[] = {1, 2, 4, 8};
    std::vector<std::vector<double>> ours(std::size(threadCounts));
    for (int r = 0; r < repetitions; ++r) {
        tool.push_back(
            seconds([&] { shell("chown -R -P " + std::to_string(flip()) + ":20 " + quoted(tree)); }));
        for (std::size_t t = 0; t < std::size(threadCounts); ++t) {
            const uid_t uid = flip();
            ours[t].push_back(
                seconds([&] { Platform::chownTree(tree, uid, 20, allow, {.threads = threadCounts[t]}); }));
        }
    }
    std::printf("chownTree of 100,001 entries on %s (median of %d)\n", where.c_str(), repetitions);
    row("chown -R -P", median(tool), median(tool));
    for (std::size_t t = 0; t < std::size(threadCounts); ++t) {
        const std::string label = "Platform::chownTree, " + std::to_string(threadCounts[t]) + " thread(s)";
        row(label.c_str(), median(ours[t]), median(tool));
    }
}

void moveSide(const std::string& tmpfsBase, const std::string& diskBase, int repetitions) {
    const std::string source = tmpfsBase + "/Big.app";
    const std::string destination = diskBase + "/Big.app";
    struct Variant {
        std::string label;
        std::function<void()> move;
    };
    const std::vector<Variant> variants = {
        {"mv (tmpfs -> disk)", [&] { shell("/bin/mv " + quoted(source) + " " + quoted(destination)); }},
        {"Platform::move, 1 thread, syncfs",
         [&] {
             Platform::move(source, destination, allow, {1, true});
         }},
        {"Platform::move, 4 threads, syncfs",
         [&] {
             Platform::move(source, destination, allow, {4, true});
         }},
        {"Platform::move, 8 threads, syncfs",
         [&] {
             Platform::move(source, destination, allow, {8, true});
         }},
        {"Platform::move, 8 threads, no syncfs",
         [&] {
             Platform::move(source, destination, allow, {8, false});
         }},
        {"mv, then sync (for comparison with syncfs rows)",
         [&] {
             shell("/bin/mv " + quoted(source) + " " + quoted(destination));
             const Platform::Fd disk(::open(diskBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             ::syncfs(disk.get());
         }},
    };
    std::vector<std::vector<double>> times(variants.size());
    for (int r = 0; r < repetitions; ++r) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
            TestSupport::makeTree(source, kMoveDirs, kMoveFilesPerDir, kMoveFileBytes, TestSupport::kUser,
                                  TestSupport::kUserGroup);
            ::sync();  // nothing of the previous run left to write back
            times[v].push_back(seconds(variants[v].move));
            shell("rm -rf " + quoted(destination));
            ::sync();
        }
    }
    std::printf("move of 10,101 entries / 100 MB, tmpfs -> disk (median of %d)\n", repetitions);
    for (std::size_t v = 0; v < variants.size(); ++v)
        row(variants[v].label.c_str(), median(times[v]), median(times[0]));
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
    TestSupport::enterPrivateMountNamespace();
    std::printf("%u cores; times are wall clock; the last column is the speed-up over the first row\n",
                cores());
    {
        DiskDir disk;
        chownSide("disk (" + disk.path() + ", ext4)", disk.path(), repetitions);
    }
    {
        TestSupport::Scratch tmpfs("size=2g,mode=0755");
        chownSide("tmpfs", tmpfs.path(), repetitions);
    }
    {
        TestSupport::Scratch tmpfs("size=2g,mode=0755");
        DiskDir disk;
        moveSide(tmpfs.path(), disk.path(), repetitions);
    }
}
