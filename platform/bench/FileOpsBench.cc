// Side by side in one run: the helper's chownTree against `chown -R -P`, and its move across
// file systems against `mv`. Run as root; it works in a private mount namespace.
//   FileOpsBench [repetitions] [shapes | move | chown | fairness | busy | removal]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BenchSupport.h"
#include "Platform/FileOps.h"
#include "Platform/Testing.h"
#include "TestSupport.h"

namespace {

using namespace Bench;

// Times Platform::chownTree and Platform::move against the shell tools on equal trees and prints
// the medians as tables, with the speed-up over a baseline in the last column. main checks the
// arguments, enters a private mount namespace and picks the tables by mode. The functions it calls
// build their trees outside the timed part and compare within one run, so that the state of the
// machine weighs on the rows alike. Both operations are given this recheck, which raises no
// objection, so no policy work is counted.
const Platform::Recheck allow = [](const Platform::PinnedParents&) { return std::nullopt; };

// 1 + 1,000 directories + 99,000 files = 100,001 entries.
constexpr int kChownDirs = 1000;
constexpr int kChownFilesPerDir = 99;
// 100 directories of 100 files of 10,000 bytes: 10,101 entries, 100 MB.
constexpr int kMoveDirs = 100;
constexpr int kMoveFilesPerDir = 100;
// 1 + 100 + 100 × 100 gives the 10,101 entries, and 10,000 files of 10,000 bytes give the 100 MB.
// Labels and the usage text spell these figures out, so they have to change together with the
// constants.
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
    std::vector<double> parallelShell;
    const unsigned threadCounts[] = {1, 2, 4, 8};
    std::vector<std::vector<double>> ours(std::size(threadCounts));
    // The same walk with every thread in the process's one descriptor table.
    const unsigned sharedCounts[] = {4, 8};
    std::vector<std::vector<double>> sharedTable(std::size(sharedCounts));
    for (int r = 0; r < repetitions; ++r) {
        tool.push_back(
            seconds([&] { shell("chown -R -P " + std::to_string(flip()) + ":20 " + quoted(tree)); }));
        parallelShell.push_back(seconds([&] {
            shell("find " + quoted(tree) + " -print0 | xargs -0 -P8 -n 2000 chown -h " +
                  std::to_string(flip()) + ":20");
        }));
        for (std::size_t t = 0; t < std::size(threadCounts); ++t) {
            const uid_t uid = flip();
            ours[t].push_back(
                seconds([&] { Platform::chownTree(tree, uid, 20, allow, {.threads = threadCounts[t]}); }));
        }
        for (std::size_t t = 0; t < std::size(sharedCounts); ++t) {
            const uid_t uid = flip();
            sharedTable[t].push_back(seconds([&] {
                Platform::testing::chownTreeSharingTable(tree, uid, 20, allow, {.threads = sharedCounts[t]});
            }));
        }
    }
    std::printf("chownTree of 100,001 entries on %s (median of %d)\n", where.c_str(), repetitions);
    row("chown -R -P", median(tool), median(tool));
    row("find | xargs -0 -P8 -n 2000 chown -h (unsafe)", median(parallelShell), median(tool));
    for (std::size_t t = 0; t < std::size(threadCounts); ++t) {
        const std::string label = "Platform::chownTree, " + std::to_string(threadCounts[t]) + " thread(s)";
        row(label.c_str(), median(ours[t]), median(tool));
    }
    for (std::size_t t = 0; t < std::size(sharedCounts); ++t) {
        const std::string label = "Platform::chownTree, " + std::to_string(sharedCounts[t]) +
                                  " threads, one shared descriptor table";
        row(label.c_str(), median(sharedTable[t]), median(tool));
    }
}

// What is moved: `dirs` directories of `files` files of `bytes` bytes each, or with dirs == 0
// one file of `bytes` bytes.
struct Shape {
    std::string label;
    int dirs;
    int files;
    std::size_t bytes;
};

void makeShape(const Shape& shape, const std::string& source) {
    if (shape.dirs == 0) {
        // The content is built in memory first, so the shape of 1 GB needs that much for the
        // string besides the file itself in tmpfs.
        TestSupport::writeFile(source, std::string(shape.bytes, 'b'), 0644, TestSupport::kUser,
                               TestSupport::kUserGroup);
        return;
    }
    TestSupport::makeTree(source, shape.dirs, shape.files, shape.bytes, TestSupport::kUser,
                          TestSupport::kUserGroup);
}

void moveSide(const std::string& tmpfsBase, const std::string& diskBase, int repetitions, const Shape& shape,
              bool allVariants) {
    const std::string source = tmpfsBase + "/Big.app";
    const std::string destination = diskBase + "/Big.app";
    struct Variant {
        std::string label;
        std::function<void()> move;
    };
    using Durability = Platform::MoveOptions::Durability;
    auto ours = [&](unsigned threads, Durability durability, std::optional<bool> writeBack) {
        return [&, threads, durability, writeBack] {
            Platform::move(source, destination, allow,
                           {.copyThreads = threads, .durability = durability, .writeBackPerFile = writeBack});
        };
    };
    auto notDurable = [&](unsigned threads) {
        return [&, threads] {
            Platform::testing::moveNotDurable(source, destination, allow, {.copyThreads = threads});
        };
    };
    std::vector<Variant> variants = {
        {"mv (tmpfs -> disk)", [&] { shell("/bin/mv " + quoted(source) + " " + quoted(destination)); }},
        {"Platform::move, 1 thread, syncfs", ours(1, Durability::fileSystem, std::nullopt)},
    };
    if (allVariants)
        variants.push_back(
            {"Platform::move, 4 threads, syncfs", ours(4, Durability::fileSystem, std::nullopt)});
    variants.push_back({"Platform::move, 8 threads, syncfs", ours(8, Durability::fileSystem, std::nullopt)});
    variants.push_back({"Platform::move, 8 threads, fsync of its own entries",
                        ours(8, Durability::ownEntries, std::nullopt)});
    variants.push_back(
        {"Platform::move, 8 threads, chosen (the default)", ours(8, Durability::automatic, std::nullopt)});
    if (allVariants)
        variants.push_back(
            {"Platform::move, 16 threads, chosen", ours(16, Durability::automatic, std::nullopt)});
    if (allVariants) {
        variants.push_back({"Platform::move, 8 threads, not made durable", notDurable(8)});
        variants.push_back({"  1 thread, write-back per file", ours(1, Durability::fileSystem, true)});
        variants.push_back({"  4 threads, no write-back per file", ours(4, Durability::fileSystem, false)});
        variants.push_back({"  8 threads, no write-back per file", ours(8, Durability::fileSystem, false)});
    }
    variants.push_back({"mv, then sync (for comparison with syncfs rows)", [&] {
                            shell("/bin/mv " + quoted(source) + " " + quoted(destination));
                            const Platform::Fd disk(
                                ::open(diskBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                            ::syncfs(disk.get());
                        }});
    // FILEOPSBENCH_ONLY=<text>: only `mv` and the rows whose label contains the text (for a
    // profiler to watch one of them).
    if (const char* only = std::getenv("FILEOPSBENCH_ONLY")) {
        std::vector<Variant> kept{variants.front()};
        for (const Variant& v : variants)
            if (v.label.find(only) != std::string::npos) kept.push_back(v);
        variants = std::move(kept);
    }
    std::vector<std::vector<double>> times(variants.size());
    for (int r = 0; r < repetitions; ++r) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
            makeShape(shape, source);
            ::sync();  // nothing of the previous run left to write back
            times[v].push_back(seconds(variants[v].move));
            shell("rm -rf " + quoted(destination));
            ::sync();
        }
    }
    std::printf("move of %s, tmpfs -> disk (median of %d)\n", shape.label.c_str(), repetitions);
    for (std::size_t v = 0; v < variants.size(); ++v)
        row(variants[v].label.c_str(), median(times[v]), median(times[0]));
}

// The source's removal at the end of a move across file systems, from `sourceBase` (`where`):
// timed from the moment the copy is published and durable to the end of the move, beside
// `rm -rf` of the same tree in the same place. On a disk (where homes are) the disk's own work
// is most of it; on tmpfs what the removal itself does is.
void removalSide(const std::string& where, const std::string& sourceBase, const std::string& destinationBase,
                 int repetitions, const Shape& shape) {
    const std::string source = sourceBase + "/Big.app";
    const std::string destination = destinationBase + "/Big.app";
    std::chrono::steady_clock::time_point removalStart;
    Platform::testing::setHook([&](Platform::testing::Moment moment, std::string_view) {
        if (moment == Platform::testing::Moment::beforeSourceRemoval)
            removalStart = std::chrono::steady_clock::now();
    });
    std::vector<double> tool;
    std::vector<double> moves;
    std::vector<double> removals;
    for (int r = 0; r < repetitions; ++r) {
        makeShape(shape, source);
        ::sync();
        tool.push_back(seconds([&] { shell("rm -rf " + quoted(source)); }));
        makeShape(shape, source);
        ::sync();
        moves.push_back(seconds(
            [&] { Platform::testing::moveNotDurable(source, destination, allow, {.copyThreads = 8}); }));
        removals.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - removalStart).count());
        shell("rm -rf " + quoted(destination));
        ::sync();
    }
    Platform::testing::setHook({});
    std::printf("removal of the source of %s, %s (median of %d)\n", shape.label.c_str(), where.c_str(),
                repetitions);
    row("rm -rf", median(tool), median(tool));
    row("Platform::move, 8 threads, not made durable: the source's removal", median(removals), median(tool));
    row("  the whole move", median(moves), median(tool));
}

// The move of 100 MB / 10,101 entries while another program writes 2 GB to the same disk:
// syncfs also waits for that program's dirty data, as does `sync` after `mv`.
void busyDiskSide(const std::string& tmpfsBase, const std::string& diskBase, int repetitions) {
    const std::string source = tmpfsBase + "/Big.app";
    const std::string destination = diskBase + "/Big.app";
    const std::string fill = diskBase + "/fill";
    struct Variant {
        std::string label;
        std::function<void()> move;
    };
    const Variant variants[] = {
        {"mv, then sync",
         [&] {
             shell("/bin/mv " + quoted(source) + " " + quoted(destination));
             const Platform::Fd disk(::open(diskBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             ::syncfs(disk.get());
         }},
        {"Platform::move, 8 threads, syncfs",
         [&] {
             Platform::move(source, destination, allow,
                            {.copyThreads = 8, .durability = Platform::MoveOptions::Durability::fileSystem});
         }},
        {"Platform::move, 8 threads, fsync of its own entries",
         [&] {
             Platform::move(source, destination, allow,
                            {.copyThreads = 8, .durability = Platform::MoveOptions::Durability::ownEntries});
         }},
        {"Platform::move, 8 threads, chosen (the default)",
         [&] { Platform::move(source, destination, allow, {.copyThreads = 8}); }},
    };
    std::vector<std::vector<double>> times(std::size(variants));
    for (int r = 0; r < repetitions; ++r) {
        for (std::size_t v = 0; v < std::size(variants); ++v) {
            TestSupport::makeTree(source, kMoveDirs, kMoveFilesPerDir, kMoveFileBytes, TestSupport::kUser,
                                  TestSupport::kUserGroup);
            ::sync();
            const pid_t writer = ::fork();
            if (writer == 0) {
                ::execl("/bin/dd", "dd", "if=/dev/zero", ("of=" + fill).c_str(), "bs=1M", "count=2048",
                        "status=none", static_cast<char*>(nullptr));
                // Reached only if dd could not be started. _exit skips destructors and exit
                // handlers, so the child does not clear away what belongs to the parent.
                _exit(127);
            }
            // A head start of 300 ms lets dd pile up unwritten data before the timing begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            times[v].push_back(seconds(variants[v].move));
            // The writer is waited for before its file is deleted, as otherwise it could go on
            // writing during the next variant's run.
            int status = 0;
            ::waitpid(writer, &status, 0);
            shell("rm -rf " + quoted(destination) + " " + quoted(fill));
            ::sync();
        }
    }
    std::printf("move of 10,101 entries / 100 MB while dd writes 2 GB to the disk (median of %d)\n",
                repetitions);
    for (std::size_t v = 0; v < std::size(variants); ++v)
        row(variants[v].label.c_str(), median(times[v]), median(times[0]));
}

// The latency of a small batch (a chown of 1,001 entries) alone, and while large chowns of
// 1,000,001 entries each run on other threads (as other users' batches would).
void fairnessSide(const std::string& base, int repetitions) {
    const std::string big = base + "/Big.app";
    const std::string small = base + "/Small.app";
    // 1 + 1,000 + 1,000 × 999 = 1,000,001 entries here, and 1 + 10 + 10 × 99 = 1,001 in the small
    // tree.
    TestSupport::makeTree(big, 1000, 999, 0);
    TestSupport::makeTree(small, 10, 99, 0);
    auto smallBatch = [&] {
        std::vector<double> times;
        // With the default of five repetitions this makes 100 runs. The number is even, so a
        // series ends on the other user than the next one starts with, and the owner changes from
        // one call of smallBatch to the next too.
        for (int r = 0; r < 20 * repetitions; ++r) {
            const uid_t uid = r % 2 == 0 ? TestSupport::kUser : TestSupport::kUserWithoutRecord;
            times.push_back(seconds([&] { Platform::chownTree(small, uid, 20, allow); }));
        }
        return median(times);
    };
    const double alone = smallBatch();
    std::printf("small batch (chown of 1,001 entries) latency, %u helper threads in all (median of %d)\n",
                cores(), 20 * repetitions);
    row("alone", alone, alone);
    for (const int large : {1, 4}) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> others;
        for (int i = 0; i < large; ++i)
            others.emplace_back([&, i] {
                // Thread 0 gives 100, 116, 132 and so on, thread 1 gives 101, 117, 133. With at
                // most four starts and a step of 16, two threads do not hand out the same uid.
                for (uid_t uid = 100 + static_cast<uid_t>(i); !stop; uid += 16)
                    Platform::chownTree(big, uid, 20, allow);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double during = smallBatch();
        // Stopped only after the small batches are measured, so that the load lasts through them.
        // The flag is looked at between two chowns, so the joins wait for those under way to
        // finish.
        stop = true;
        for (std::thread& other : others) other.join();
        const std::string label = "while " + std::to_string(large) + " chown(s) of 1,000,001 entries run";
        // The last column is baseline over value: 5 ms alone and 10 ms under load would show
        // 0.50x.
        row(label.c_str(), during, alone);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool help = argc > 1 && std::string(argv[1]) == "--help";
    char* end = nullptr;
    // end stays null without an argument, so the check below looks at it only when argc is above
    // 1.
    const long parsed = argc > 1 ? std::strtol(argv[1], &end, 10) : 5;
    const bool known = mode.empty() || mode == "shapes" || mode == "move" || mode == "chown" ||
                       mode == "fairness" || mode == "busy" || mode == "removal";
    // strtol alone would accept 12x as 12; *end is then x and the check refuses it. An empty
    // argument gives 0 and a huge one LONG_MAX, both outside 1 to 1000. --help is not a number
    // either and lands here too, but prints to stdout and returns 0.
    if (argc > 3 || (argc > 1 && (*end != '\0' || parsed < 1 || parsed > 1000)) || !known) {
        std::fprintf(help ? stdout : stderr,
                     "usage: FileOpsBench [repetitions] [shapes | move | chown | fairness | busy | removal]\n"
                     "  Run as root. Repetitions: 1 to 1000 (default 5). FILEOPSBENCH_ONLY=<text> keeps\n"
                     "  only the move rows whose label contains the text, besides mv;\n"
                     "  FILEOPSBENCH_SHAPE=<text> only the moves of the shapes whose label contains it.\n"
                     "  removal: the source's removal at the end of a move of 10,101 and 101,001 entries,\n"
                     "  from a disk and from tmpfs.\n");
        return help ? 0 : 2;
    }
    const int repetitions = static_cast<int>(parsed);
    // Has to come before the first Scratch, so that the tmpfs mounts stay out of the rest of the
    // system.
    TestSupport::enterPrivateMountNamespace();
    std::printf("%u cores; times are wall clock; the last column is the speed-up over the first row\n",
                cores());
    if (argc > 2 && std::string(argv[2]) == "busy") {
        TestSupport::Scratch tmpfs("size=1g,mode=0755");
        DiskDir disk;
        busyDiskSide(tmpfs.path(), disk.path(), repetitions);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "fairness") {
        // nr_inodes=0 lifts the tmpfs limit on inodes, which more than a million entries could
        // otherwise reach.
        TestSupport::Scratch tmpfs("size=2g,nr_inodes=0,mode=0755");
        fairnessSide(tmpfs.path(), repetitions);
        return 0;
    }
    if (mode == "removal") {
        const Shape shapes[] = {
            {"10,101 entries / 100 MB", kMoveDirs, kMoveFilesPerDir, kMoveFileBytes},
            {"101,001 entries / 1 GB", 1000, 100, 10'000},
        };
        for (const Shape& shape : shapes) {
            {
                // The block ends the life of this disk directory and tmpfs before the two mounts
                // below are filled.
                DiskDir disk;
                TestSupport::Scratch tmpfs("size=2g,nr_inodes=0,mode=0755");
                removalSide("disk -> tmpfs", disk.path(), tmpfs.path(), repetitions, shape);
            }
            // Two mounts, though both are tmpfs: within a single one a rename would do, and no
            // source would be left to remove.
            TestSupport::Scratch from("size=2g,nr_inodes=0,mode=0755");
            TestSupport::Scratch to("size=2g,nr_inodes=0,mode=0755");
            removalSide("tmpfs -> tmpfs", from.path(), to.path(), repetitions, shape);
        }
        return 0;
    }
    // FILEOPSBENCH_SHAPE=<text>: only the moves of the shapes whose label contains the text
    // (the 10,101-entry tree among them), no chown tables.
    const char* shapeOnly = std::getenv("FILEOPSBENCH_SHAPE");
    const auto wanted = [shapeOnly](const std::string& label) {
        return shapeOnly == nullptr || label.find(shapeOnly) != std::string::npos;
    };
    const bool onlyMoves = (argc > 2 && std::string(argv[2]) == "move") || shapeOnly != nullptr;
    if (!onlyMoves) {
        DiskDir disk;
        chownSide("disk (" + disk.path() + ", ext4)", disk.path(), repetitions);
    }
    if (!onlyMoves) {
        TestSupport::Scratch tmpfs("size=2g,mode=0755");
        chownSide("tmpfs", tmpfs.path(), repetitions);
    }
    // Only the chown tables: FileOpsBench <repetitions> chown
    if (argc > 2 && std::string(argv[2]) == "chown") return 0;
    // This table has the full list of variants. The mode shapes prints it too, ahead of its
    // further shapes, which get the shorter list.
    if (wanted("10,101 entries / 100 MB")) {
        TestSupport::Scratch tmpfs("size=2g,mode=0755");
        DiskDir disk;
        moveSide(tmpfs.path(), disk.path(), repetitions,
                 {"10,101 entries / 100 MB", kMoveDirs, kMoveFilesPerDir, kMoveFileBytes}, true);
    }
    // More shapes: FileOpsBench <repetitions> shapes
    if (argc > 2 && std::string(argv[2]) == "shapes") {
        const Shape shapes[] = {
            {"1,011 entries / 10 MB", 10, 100, 10'000},
            {"one file of 100 MB", 0, 0, 100'000'000},
            {"one file of 1 GB", 0, 0, 1'000'000'000},
            {"101,001 entries / 1 GB", 1000, 100, 10'000},
        };
        for (const Shape& shape : shapes) {
            if (!wanted(shape.label)) continue;
            TestSupport::Scratch tmpfs("size=2g,nr_inodes=0,mode=0755");
            DiskDir disk;
            moveSide(tmpfs.path(), disk.path(), repetitions, shape, false);
        }
    }
}
