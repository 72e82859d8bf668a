// The time left that kolvanectl's bar shows, against the real time left of a move to a disk
// slowed on purpose: an ext4 on a loop device whose writes the block layer holds to a few MiB
// a second (the root blkio cgroup's write limit for that device alone).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"
#include "KolvaneClient/Client.h"
#include "ProgressBar.h"
#include "TestTime.h"

namespace E2e {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
// The disk takes this much a second; the bundle is this large (about 8 s of writing).
constexpr std::uint64_t kDiskRate = 8 * MiB;
constexpr int kFiles = 16;
constexpr std::uint64_t kFileBytes = 4 * MiB;
const char* const kThrottle = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

// /Applications on an ext4 of its own on a loop device (the image in the sandbox's /run),
// its writes held to kDiskRate; all undone on destruction.
class SlowDisk {
public:
    SlowDisk() {
        if (::access(kThrottle, W_OK) != 0) {
            why_ = "no write limit for a block device here (cgroup v1 blkio: " + std::string(kThrottle) + ")";
            return;
        }
        const std::string image = "/run/kolvane-slow-disk.img";
        if (std::system(("truncate -s 256M " + image + " && mkfs.ext4 -q -F " + image +
                         " >/dev/null 2>&1 && mount -o loop -t ext4 " + image + " /Applications")
                            .c_str()) != 0) {
            why_ = "no ext4 on a loop device here (mkfs.ext4, loop devices)";
            return;
        }
        mounted_ = true;
        ::unlink(image.c_str());  // the loop device holds it until the unmount
        struct stat st {};
        if (::stat("/Applications", &st) != 0 || ::chmod("/Applications", 0755) != 0) {
            why_ = "cannot read the loop device's number";
            return;
        }
        device_ = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        limited_ = setLimit(kDiskRate);
        if (!limited_) why_ = "the block layer refused a write limit for " + device_;
    }
    ~SlowDisk() {
        if (limited_) setLimit(0);
        if (mounted_) ::umount2("/Applications", MNT_DETACH);
    }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

    // Why the disk could not be made, or nullopt.
    const std::optional<std::string>& unavailable() const { return why_; }

private:
    bool setLimit(std::uint64_t bytesPerSecond) const {
        std::ofstream out(kThrottle);
        out << device_ << " " << bytesPerSecond << std::endl;
        return bool(out);
    }

    std::optional<std::string> why_;
    std::string device_;
    bool mounted_ = false;
    bool limited_ = false;
};

// After the first tenth of the move, the time left the bar shows stays within a factor of two
// of the time the move really had left, as long as that is more than the second the line
// counts in; and it shows one from then on once it knows the move's total and the disk has begun
// to write. The move's course is counted from its first report, where the bar's begins: the bar
// shows no time in the first half second of a step, before the helper has counted the total, or
// before the disk has written any of the copy (it has no rate for the writing), and on a loaded
// machine the first report, the total and the disk's first writes all come later.
TEST(TimeLeft, StaysWithinAFactorOfTwoOfTheRealTimeLeftOnASlowDisk) {
    const SlowDisk disk;
    if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
    const std::string source = "/var/folders/xy/T/Slow.app";
    const std::string target = "/Applications/Slow.app";
    ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
    ASSERT_EQ(0, ::chown(source.c_str(), kAlice.uid, kAlice.gid));
    for (int i = 0; i < kFiles; ++i)
        writeFile(source + "/f" + std::to_string(i), std::string(kFileBytes, static_cast<char>('a' + i)),
                  0644, kAlice.uid, kAlice.gid);
    Child daemon = startDaemon();

    // alice's client draws the bar (into /dev/null) and writes each time left it shows, with
    // the seconds since the batch was sent, the move's total and bytes copied as reported and
    // the bytes the disk had written since the bar's first look at it (of the figures the bar
    // read), then the seconds the batch took.
    char pattern[] = "/tmp/kolvane-time-left.XXXXXX";
    const int log = ::mkstemp(pattern);
    ASSERT_GE(log, 0);
    ASSERT_EQ(0, ::fchown(log, kAlice.uid, kAlice.gid));
    ::close(log);
    const std::string logPath = pattern;
    Child client = spawnAs(kAlice, [&] {
        std::ofstream out(logPath);
        std::FILE* terminal = std::fopen("/dev/null", "w");
        const HelperShared::KolvaneHelperProtocol::Batch batch{{"move", source, target}};
        std::optional<Kolvanectl::Writeback> firstLook, lastLook;
        Kolvanectl::ProgressBar bar(terminal, batch, 120, [&](const std::string& folder) {
            lastLook = Kolvanectl::readWriteback(folder);
            if (!firstLook) firstLook = lastLook;
            return lastLook;
        });
        auto helper = KolvaneClient::Client::connect(socketPath());
        helper.version();
        const auto sent = Kolvanectl::ProgressBar::Clock::now();
        const auto since = [&sent] {
            return std::chrono::duration<double>(Kolvanectl::ProgressBar::Clock::now() - sent).count();
        };
        const auto result = helper.run(batch, [&](const KolvaneClient::Client::Progress& p) {
            bar.update(p);
            const std::uint64_t written =
                firstLook && lastLook ? lastLook->written - std::min(lastLook->written, firstLook->written)
                                      : 0;
            out << "at " << since() << " " << bar.secondsLeft().value_or(-1) << " " << p.phase << " "
                << p.bytesTotal << " " << p.bytesDone << " " << written << "\n";
        });
        out << "end " << since() << " " << (result.success ? "success" : result.message.value_or("?"))
            << "\n";
        return 0;
    });
    EXPECT_EQ(0, client.waitFor(Seconds(120)).value_or(-1));
    std::ifstream in(logPath);
    struct Sample {
        double at;
        double left;
        std::string phase;
        std::uint64_t total;  // 0: not counted yet
        std::uint64_t copied;
        std::uint64_t written;  // by the disk since the bar first looked
    };
    std::vector<Sample> samples;
    double end = -1;
    std::string outcome;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "end") {
            fields >> end >> outcome;
            break;
        }
        Sample sample;
        fields >> sample.at >> sample.left >> sample.phase >> sample.total >> sample.copied >> sample.written;
        samples.push_back(sample);
    }
    ::unlink(logPath.c_str());
    ASSERT_EQ("success", outcome);
    // The disk's limit held: the move took about as long as writing its bytes at that rate.
    const double writing = static_cast<double>(kFiles * kFileBytes) / static_cast<double>(kDiskRate);
    ASSERT_GT(end, writing * 0.7) << "the disk was not slowed";
    ASSERT_FALSE(samples.empty()) << "no report";
    const double first = samples.front().at;
    const double tenth = (end - first) / 10;
    ASSERT_GT(tenth, Kolvanectl::Rate::kFirstAfter) << "too short a move to judge";
    std::size_t judged = 0;
    std::string course;
    for (const Sample& s : samples) {
        char row[160];
        std::snprintf(row, sizeof row,
                      "%6.2f s: %7.2f shown, %6.2f real (%s, total %s, %llu KiB copied, %llu KiB written)\n",
                      s.at, s.left, end - s.at, s.phase.c_str(), s.total != 0 ? "known" : "not yet",
                      static_cast<unsigned long long>(s.copied >> 10),
                      static_cast<unsigned long long>(s.written >> 10));
        course += row;
        const double real = end - s.at;
        if (s.at - first < tenth || real < 1.0) continue;
        // A time is due once the total is known and the disk has begun to write the copy.
        const bool due = s.total != 0 && s.written != 0;
        if (!due && s.left < 0) continue;
        ++judged;
        EXPECT_GE(s.left, 0) << "nothing shown at " << s.at << " s";
        if (s.left >= 0) {
            EXPECT_LE(s.left, 2 * real) << "at " << s.at << " s";
            EXPECT_GE(s.left, real / 2) << "at " << s.at << " s";
        }
    }
    EXPECT_GE(judged, 20u) << "too few reports to judge";
    if (HasFailure()) ADD_FAILURE() << "the course of the time left:\n" << course;
    EXPECT_TRUE(daemon.running()) << describeStatus(daemon.poll());
}

}  // namespace
}  // namespace E2e
