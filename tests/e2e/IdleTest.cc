// Idle exit of the real daemon: what extends its life, what does not, and that a batch still
// running at the limit is completed and answered. The daemon's clock runs faster by
// timeScale() (libfaketime), so that minutes of idleness pass in seconds.
//
// Every instant below is in the daemon's seconds since the test saw its socket; its idle ticks
// come every 30 s from about then. Each activity comes mid-way between two ticks (15 s after
// one), and each exit is looked for 15 s before and 15 s after the tick that should bring it:
// so every instant keeps a margin of 15 daemon seconds (3 real seconds at the build's
// compression of 5) to the nearest tick. An off-by-one-tick fault cannot pass, and the test
// holds as long as the daemon's ticks start, and requests reach it, less than that late.
#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HelperShared/HelperIDs.h"
#include "Platform/Fd.h"

#include "Harness.h"
#include "KolvaneClient/Client.h"

namespace E2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTick = 30;        // the daemon's idle tick
constexpr double kIdleLimit = 120;  // it ends at the first tick that finds more idle time
constexpr double kMargin = 15;      // of every instant to the nearest tick

// The daemon, started now, and its own seconds since start.
class IdleTest : public ::testing::Test {
protected:
    void SetUp() override {
        scale_ = timeScale();
        // The daemon's clock starts when it is exec'd, not when its socket appears: on a loaded
        // machine (or under a sanitizer) the socket may take seconds, which would put every
        // deadline below that many daemon seconds late.
        start_ = Clock::now();
        daemon_.emplace(startDaemon({scale_}));
    }

    // Sleeps until the daemon's clock shows `t` seconds after its start.
    void at(double t) const { std::this_thread::sleep_until(timePoint(t)); }
    Clock::time_point timePoint(double t) const {
        return start_ + std::chrono::duration_cast<Clock::duration>(Seconds(t / scale_));
    }
    double now() const { return Seconds(Clock::now() - start_).count() * scale_; }

    Child& daemon() { return *daemon_; }

    // The tick that should end the daemon when its last activity came at `last`: the first that
    // finds more than the limit since then.
    static double exitTick(double last) { return kTick * (std::floor((last + kIdleLimit) / kTick) + 1); }

    // With the last activity at `last` (mid-way between ticks), the daemon still runs a margin
    // before its exit tick and has exited with status 0 a margin after it.
    void expectExitAfterLastActivityAt(double last) {
        ASSERT_EQ(kMargin, std::fmod(last, kTick))
            << "activity at " << last << " s is not mid-way between ticks";
        const double tick = exitTick(last);
        at(tick - kMargin);
        const bool running = daemon().running();
        const double checked = now();
        if (!running && checked > tick)
            GTEST_SKIP() << "this machine woke the test at " << checked << " s, after the exit tick at "
                         << tick
                         << " s, so it cannot tell when the daemon ended; raise KOLVANE_TEST_TIME_SCALE";
        EXPECT_TRUE(running) << "exited before " << tick - kMargin
                             << " s: " << describeStatus(daemon().poll());
        at(tick + kMargin);
        EXPECT_EQ("exit 0", describeStatus(daemon().waitFor(patience(Seconds(0.2)))))
            << "still running at " << tick + kMargin << " s (now " << now() << ")";
    }

    double scale_ = 1.0;
    Clock::time_point start_;
    std::optional<Child> daemon_;
};

// Alice's client: connects, asks for the version `calls` times. Exit status 0 when every call
// answered "1".
int versionCalls(int calls) {
    KolvaneClient::Client client = KolvaneClient::Client::connect();
    for (int i = 0; i < calls; ++i) {
        if (client.version() != "1") return 20;
    }
    return 0;
}

int connectOnce() {
    try {
        KolvaneClient::Client::connect().version();
    } catch (const KolvaneClient::ClientError&) {
    }
    return 0;
}

TEST_F(IdleTest, ExitsBetween120And150SecondsAfterTheLastActivity) {
    at(15);  // an admitted connection is activity
    EXPECT_EQ("exit 0",
              describeStatus(spawnAs(kAlice, [] { return versionCalls(1); }).waitFor(patience(Seconds(30)))));
    // Ticks at 30 s, 60 s, ...: the first that sees more than 120 s since 15 s is the one at 150 s.
    EXPECT_EQ(150, exitTick(15));
    expectExitAfterLastActivityAt(15);
}

TEST_F(IdleTest, VersionCallsOnAnAdmittedConnectionDoNotExtendItsLife) {
    at(15);
    // A call every 2 s until the daemon ends; the stream must still have been answered a
    // margin before the exit tick, or it would show nothing.
    const Clock::time_point lastNeeded = timePoint(exitTick(15) - kMargin);
    const double scale = scale_;
    Child stream = spawnAs(kAlice, [scale, lastNeeded] {
        KolvaneClient::Client client = KolvaneClient::Client::connect();
        Clock::time_point lastAnswer;
        try {
            for (;;) {
                if (client.version() != "1") return 20;
                lastAnswer = Clock::now();
                std::this_thread::sleep_for(Seconds(2.0 / scale));
            }
        } catch (const KolvaneClient::ClientError&) {
        }
        return lastAnswer >= lastNeeded ? 0 : 21;
    });
    expectExitAfterLastActivityAt(15);
    EXPECT_EQ("exit 0", describeStatus(stream.waitFor(patience(Seconds(10)))));
}

TEST_F(IdleTest, RefusedConnectionsDoNotExtendItsLife) {
    at(15);
    EXPECT_EQ("exit 0",
              describeStatus(spawnAs(kAlice, [] { return versionCalls(1); }).waitFor(patience(Seconds(30)))));
    // Counted, the last of them would hold the exit back until the tick at 270 s.
    for (const auto& [t, user] : {std::pair{75.0, kRoot}, {105.0, kNoRecord}, {135.0, kRoot}}) {
        at(t);
        EXPECT_EQ("exit 0", describeStatus(spawnAs(user, connectOnce).waitFor(patience(Seconds(30)))));
    }
    expectExitAfterLastActivityAt(15);
}

TEST_F(IdleTest, ARunEvery90SecondsKeepsItAlive) {
    double last = 0;
    for (double t : {15.0, 105.0, 195.0}) {
        at(t);
        // A refused batch counts as well: activity is recorded when a request arrives.
        const Result r = kolvanectl(kAlice, {"run", "touch", "/Applications/Absent/../X.app"});
        EXPECT_EQ(1, r.status) << r.err;
        last = t;
    }
    // Without the runs it would have ended at 150 s, or at 240 s after the second.
    expectExitAfterLastActivityAt(last);
}

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kPayloadChunks = 128;

// A bundle of alice's holding one large file, so that moving it across file systems takes a
// while; returns the real seconds a plain copy of that file takes here.
double makeLargeBundle(const std::string& app) {
    const std::string payload = app + "/Contents/payload";
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    EXPECT_EQ(0, mkdir(app.c_str(), 0755));
    EXPECT_EQ(0, mkdir((app + "/Contents").c_str(), 0755));
    std::string data;
    data.reserve(kChunk * kPayloadChunks);
    for (std::size_t i = 0; i < kPayloadChunks; ++i) data += chunk;
    writeFile(payload, data, 0644, kAlice.uid, kAlice.gid);
    for (const std::string& dir : {app, app + "/Contents"})
        EXPECT_EQ(0, chown(dir.c_str(), kAlice.uid, kAlice.gid));
    const auto t0 = Clock::now();
    writeFile("/Applications/.calibration", data, 0644, 0, 0);
    const double seconds = Seconds(Clock::now() - t0).count();
    unlink("/Applications/.calibration");
    return seconds;
}

bool hasEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return false;
    bool found = false;
    while (const dirent* e = readdir(d))
        found = found || (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."));
    closedir(d);
    return found;
}

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A bundle of alice's with many small files, so that moving it across file systems (a copy of
// each) and re-owning it (a visit of each) take a while; returns the real seconds creating it
// took, a lower bound for copying it.
double makeManyFileBundle(const std::string& app, int files) {
    const auto t0 = Clock::now();
    EXPECT_EQ(0, mkdir(app.c_str(), 0755));
    EXPECT_EQ(0, chown(app.c_str(), kAlice.uid, kAlice.gid));
    constexpr int kPerDirectory = 1000;
    for (int i = 0; i < files; ++i) {
        const std::string dir = app + "/d" + std::to_string(i / kPerDirectory);
        if (i % kPerDirectory == 0) {
            EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
            EXPECT_EQ(0, chown(dir.c_str(), kAlice.uid, kAlice.gid));
        }
        writeFile(dir + "/f" + std::to_string(i), "payload " + std::to_string(i), 0644, kAlice.uid,
                  kAlice.gid);
    }
    return Seconds(Clock::now() - t0).count();
}

int countFiles(const std::string& root) {
    static int count;
    count = 0;
    nftw(
        root.c_str(),
        [](const char*, const struct stat* st, int, FTW*) { return count += S_ISREG(st->st_mode), 0; }, 16,
        FTW_PHYS);
    return count;
}

// Real seconds from activating the daemon with a client waiting on its socket to that client's
// answer: the start-up, admission and first signature check.
double activatedStartSeconds() {
    const Platform::Fd socket = listenOnSocketPath();
    Result r;
    std::thread client([&] { r = kolvanectl(kAlice, {"version"}); });
    pollfd waiting{socket.get(), POLLIN, 0};
    EXPECT_EQ(1, ::poll(&waiting, 1, static_cast<int>(patience(Seconds(30)).count() * 1000)))
        << "the client did not connect";
    const auto t0 = Clock::now();
    Child daemon = startDaemon({1.0, socket.get()});
    client.join();
    const double seconds = Seconds(Clock::now() - t0).count();
    EXPECT_EQ("helper protocol version 1\n", r.out) << r.err;
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ("exit 0", describeStatus(daemon.waitFor(patience(Seconds(10)))));
    return seconds;
}

// The daemon gives a connection's front this long to admit it (the front's start-up, if it has
// none yet, and the signature check), on the daemon's clock.
constexpr double kAdmissionDeadline = 30;
// The share of it that the slowest measured start-up may take on the compressed clock. Start-ups
// on a loaded machine vary by a factor of four and more from one to the next, so a clock that
// made the measured ones take nearly the whole deadline would let the next one overrun it.
constexpr double kStartUpShare = 0.25;

// The limit passes while a bundle is being copied: the batch completes, is answered, and only
// then does the daemon end, at one of the next ticks. The daemon's clock runs fast enough for the
// copy to take several hundred of its seconds, and no faster than lets its start-up and the
// client's admission (a client already waits on the socket, as with systemd) take at most a
// quarter of the admission's deadline.
TEST(IdleBatch, ABatchStillRunningAtTheLimitIsCompletedAndAnswered) {
    const std::string source = "/var/folders/xy/T/Many.app", target = "/Applications/Many.app";
    constexpr int kFiles = 80000;
    const double createSeconds = makeManyFileBundle(source, kFiles);
    // The slowest of three start-ups, so that one quick start does not make the clock faster.
    const double start =
        std::max({activatedStartSeconds(), activatedStartSeconds(), activatedStartSeconds()});
    // No faster than a batch that outlasts the limit twice over needs (copying the bundle takes
    // from about half as long as creating it to longer), which leaves the admission more room.
    const double scale = std::min(kStartUpShare * kAdmissionDeadline / start, 800.0 / createSeconds);
    if (createSeconds * scale <= 200.0)
        GTEST_SKIP() << "this machine is unfit for the test: creating the bundle (" << createSeconds
                     << " s) was too quick against the daemon's start-up (" << start << " s, scale " << scale
                     << ") to make a batch that outlasts the idle limit";

    const Platform::Fd socket = listenOnSocketPath();
    Result r;
    std::thread client([&] { r = kolvanectl(kAlice, {"run", "move", source, target, "chown", target}); });
    pollfd waiting{socket.get(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&waiting, 1, static_cast<int>(patience(Seconds(30)).count() * 1000)))
        << "the client did not connect";
    const auto t0 = Clock::now();
    Child daemon = startDaemon({scale, socket.get()});
    client.join();
    const double batchSeconds = Seconds(Clock::now() - t0).count() * scale;

    ASSERT_EQ(0, r.status) << r.out << r.err << " (daemon " << describeStatus(daemon.poll()) << ")";
    EXPECT_EQ("success\n", r.out);
    EXPECT_EQ(kFiles, countFiles(target));
    EXPECT_EQ(-1, sizeOf(source));
    if (batchSeconds <= 180.0)
        GTEST_SKIP() << "this machine is unfit for the test: the batch took only " << batchSeconds
                     << " of the daemon's seconds and ended before the idle limit, so it showed nothing";
    // Overdue since the limit passed mid-batch: it ends within two ticks of the reply.
    EXPECT_EQ("exit 0", describeStatus(daemon.waitFor(Seconds(60.0 / scale) + patience(Seconds(2)))));
}

// What the daemon wrote to a memfd that took its standard error.
std::string written(const Platform::Fd& memfd) {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(memfd.get(), buffer, sizeof buffer, at);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// A stop request (SIGTERM from systemctl stop) while a batch runs: the batch completes and is
// answered, then the daemon ends with status 0; it says once, on standard error, what it waits
// for. An idle daemon ends at once, without a word.
TEST(IdleBatch, StopRequestWaitsForTheRunningBatch) {
    const std::string source = "/var/folders/xy/T/Large.app", target = "/Applications/Large.app";
    makeLargeBundle(source);
    const Platform::Fd errors(memfd_create("daemon-stderr", MFD_CLOEXEC));
    ASSERT_TRUE(errors);
    Child daemon = startDaemon({.errorOutput = errors.get()});

    Result r;
    std::thread client([&] { r = kolvanectl(kAlice, {"run", "move", source, target}); });
    // The copy has begun once a staging entry shows up in /Applications.
    bool copying = false;
    bool over = false;
    for (const auto deadline = Clock::now() + patience(Seconds(4));
         !copying && !over && Clock::now() < deadline;) {
        over = sizeOf(target) >= 0;
        copying = !over && hasEntries("/Applications");
        if (!copying && !over) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!copying) {
        kill(daemon.pid(), SIGKILL);
        client.join();
        if (over)
            GTEST_SKIP()
                << "this machine is unfit for the test: the move was over before it was seen copying";
        FAIL() << "the move never started copying";
    }
    ASSERT_EQ(0, kill(daemon.pid(), SIGTERM));
    ASSERT_EQ(0, kill(daemon.pid(), SIGTERM));  // asked twice, said once
    client.join();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(static_cast<off_t>(kChunk * kPayloadChunks), sizeOf(target + "/Contents/payload"));
    EXPECT_EQ("exit 0", describeStatus(daemon.waitFor(patience(Seconds(10)))));
    EXPECT_EQ(std::string(HelperShared::HelperIDs::machService) +
                  ": asked to stop; waiting for 1 running batch to end first (1 operation left): a batch "
                  "that has begun is always finished\n",
              written(errors));

    const Platform::Fd idleErrors(memfd_create("daemon-stderr", MFD_CLOEXEC));
    Child idle = startDaemon({.errorOutput = idleErrors.get()});
    ASSERT_EQ(0, kill(idle.pid(), SIGTERM));
    EXPECT_EQ("exit 0", describeStatus(idle.waitFor(patience(Seconds(5)))));
    EXPECT_EQ("", written(idleErrors));
}

// A daemon killed in the middle of a copy into a user's folder: the client says the outcome is
// unknown, where the hidden staging folder it left is and when it goes; the user cannot remove
// it, nor hide it by a new name from the helper, whose next request there (a touch of another
// bundle in that folder) takes it.
TEST(IdleBatch, WhatAKilledMoveLeavesIsNamedAndGoesWithTheNextRequestThere) {
    const std::string source = "/var/folders/xy/T/Large.app", target = "/home/alice/Large.app";
    makeLargeBundle(source);
    Child daemon = startDaemon();
    Result r;
    std::thread client([&] { r = kolvanectl(kAlice, {"run", "move", source, target}); });
    std::string left;
    for (const auto deadline = Clock::now() + patience(Seconds(4));
         left.empty() && Clock::now() < deadline;) {
        // Taken once it holds part of the copy: an empty folder, of anyone's, its user could remove.
        if (DIR* d = opendir("/home/alice")) {
            while (const dirent* e = readdir(d))
                if (std::string(e->d_name).starts_with(".Large.app.kolvane-staging-") &&
                    hasEntries(("/home/alice/" + std::string(e->d_name)).c_str()))
                    left = e->d_name;
            closedir(d);
        }
        if (left.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(daemon.pid(), SIGKILL);
    client.join();
    // Until every thread of it has ended: the client learns of the kill as soon as the thread that
    // started its front has, while one still copying may hold the staging folder's lock for a
    // moment longer, and a sweep leaves a locked folder alone (a running move's).
    ASSERT_EQ("signal 9", describeStatus(daemon.waitFor(patience(Seconds(20)))));
    if (left.empty() || sizeOf(target) >= 0) GTEST_SKIP() << "this machine is unfit: the copy was not seen";
    const std::string item = "/home/alice/" + left;
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.err.find("its outcome is unknown")) << r.err;
    EXPECT_NE(
        std::string::npos,
        r.err.find("kolvanectl: the helper's hidden staging folder " + item +
                   " (root's) was left by the stopped move; the helper removes it at your next move, or "
                   "at your next request that touches /home/alice (the one that finds it after a restart "
                   "of the machine)\n"))
        << r.err;
    ASSERT_EQ(0, runAs(kAlice, {"/bin/mv", item, "/home/alice/mine"}).status);
    EXPECT_NE(0, runAs(kAlice, {"/bin/rm", "-rf", "/home/alice/mine"}).status);

    Child next = startDaemon();
    writeFile("/home/alice/Other.app", "", 0644, kAlice.uid, kAlice.gid);
    const Result touched = kolvanectl(kAlice, {"run", "touch", "/home/alice/Other.app"});
    EXPECT_EQ(0, touched.status) << touched.err;
    EXPECT_EQ(-1, access("/home/alice/mine", F_OK));
    EXPECT_EQ(0, access((source + "/Contents/payload").c_str(), F_OK));  // the source is whole
}

}  // namespace
}  // namespace E2e
