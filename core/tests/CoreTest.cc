// The core against a hostile front: a test in the front's place sends records that are
// malformed, oversized, out of policy, or about processes of other users. The core refuses
// each, executes nothing of it, and goes on serving its other connections.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "TestTime.h"
#include "channel/CoreProtocol.h"
#include "channel/LongRecord.h"
#include "channel/SocketMessage.h"
#include "core/Core.h"
#include "core/Testing.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

namespace {

namespace Wire = Helper::CoreProtocol;
using HelperShared::PrivOp;
using HelperTest::ServiceFixture;

bool sendRecord(int fd, const std::string& record, const std::vector<int>& fds = {}) {
    return Transport::sendMessageWithDescriptors(fd, record.data(), record.size(), fds);
}

// The next event, and the descriptors that came with it; nullopt at the end of the channel, or
// when nothing comes for a while.
std::optional<Wire::Event> readEvent(int fd, std::vector<Platform::Fd>* passed = nullptr) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(TestTime::scaled(std::chrono::seconds(5)).count())) != 1)
        return std::nullopt;
    std::string record(Wire::kMaxRecordBytes, '\0');
    Transport::SocketMessage message = Transport::receiveMessage(fd, record.data(), record.size(), 4);
    if (message.bytes <= 0) return std::nullopt;
    if (passed) {
        for (Platform::Fd& received : message.descriptors) passed->push_back(std::move(received));
    }
    record.resize(static_cast<std::size_t>(message.bytes));
    return Wire::decodeEvent(record);
}

// One connection of the core: its channel, served on a thread, for the fixture's user.
class Channel {
public:
    // `place`: the connection counted in budgets (null: not counted). `passes`: a socket option
    // (SO_PASSCRED, SO_PASSPIDFD) turned on at the core's end, so that the system attaches the
    // front's credentials or a pidfd of it to every record (0: none).
    Channel(uid_t uid, std::shared_ptr<Helper::BatchService> service,
            std::unique_ptr<Transport::ConnectionPlace> place = nullptr, int passes = 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        front_.reset(pair[0]);
        const int size = static_cast<int>(Wire::kMaxRecordBytes) * 2;
        ::setsockopt(front_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        Platform::Fd core(pair[1]);
        const int on = 1;
        if (passes != 0 && ::setsockopt(core.get(), SOL_SOCKET, passes, &on, sizeof on) != 0)
            throw std::runtime_error("setsockopt");
        served_ = std::async(
            std::launch::async, [core = std::move(core), uid, service, place = std::move(place)]() mutable {
                if (place)
                    return Helper::CoreConnection(std::move(core), uid, service, std::move(place)).serve();
                return Helper::CoreConnection(std::move(core), uid, service, [] { return true; }).serve();
            });
    }
    ~Channel() {
        // Ends a serve() that a failed expectation left running.
        if (front_) ::shutdown(front_.get(), SHUT_RDWR);
    }
    int front() const { return front_.get(); }
    // Closes the front's end and says how the core's serve() ended.
    bool end() {
        front_.reset();
        return served_.get();
    }
    // The core closed the channel (its serve() returned) and said why.
    std::optional<bool> endedByCore() {
        if (served_.wait_for(TestTime::scaled(std::chrono::seconds(5))) != std::future_status::ready)
            return std::nullopt;
        return served_.get();
    }

private:
    Platform::Fd front_;
    std::future<bool> served_;
};

// Waits until process `pid` runs with effective uid `uid` (a Child sets its ids after fork).
bool runsAs(pid_t pid, uid_t uid) {
    const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(5));
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            // "Uid:\treal\teffective\tsaved\tfs"
            std::istringstream fields(line);
            std::string key;
            uid_t real = 0;
            uid_t effective = 0;
            if (fields >> key >> real >> effective && key == "Uid:" && effective == uid) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The system attaches a pidfd of the sender to what a socket receives (SO_PASSPIDFD).
bool passesPidfds() {
    const Platform::Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const int on = 1;
    return ::setsockopt(probe.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
}

// Waits until process `pid` runs the program at `path` (a Child execs it after fork).
bool runsImage(pid_t pid, const std::string& path) {
    struct stat want {};
    if (::stat(path.c_str(), &want) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(5));
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat running {};
        if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
            running.st_ino == want.st_ino && running.st_dev == want.st_dev)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

Wire::Event outcome(bool success, std::optional<std::string> message) {
    return Wire::Outcome{success, std::move(message), std::nullopt};
}

std::string runRecord(const std::vector<PrivOp>& ops, bool progress = false) {
    return Wire::encode(Wire::Request{Wire::Run{progress, ops}});
}

TEST(CoreProtocol, RecordsRoundTripAndAnythingElseIsRefused) {
    const std::vector<Wire::Request> requests = {
        Wire::Run{false, {}},
        Wire::Run{true, std::vector<PrivOp>{PrivOp::move("/a/A.app", "/Applications/A.app"),
                                            PrivOp::chown("/Applications/A.app"),
                                            PrivOp::touch(std::string("/x\0y.app", 8))}},
        Wire::Executable{1}, Wire::Executable{2147483647}, Wire::Promote{}};
    for (const Wire::Request& request : requests) {
        const std::string record = Wire::encode(request);
        EXPECT_EQ(request, Wire::decodeRequest(record));
        // Every prefix and every extension by a byte is refused.
        for (std::size_t cut = 0; cut < record.size(); ++cut)
            EXPECT_FALSE(Wire::decodeRequest(record.substr(0, cut))) << "cut at " << cut;
        EXPECT_FALSE(Wire::decodeRequest(record + '\0'));
    }
    const std::vector<Wire::Event> events = {Wire::Progress{3, 1, 2, 3, 4, ""},
                                             Wire::Progress{0, 5, 6, 7, 8, "remove-source"},
                                             Wire::Outcome{true, std::nullopt, std::nullopt},
                                             Wire::Outcome{false, "目标已存在：/A.app", std::nullopt},
                                             Wire::Outcome{false, "", std::nullopt},
                                             Wire::Outcome{false, "touch /A.app: No such file", 999},
                                             Wire::ExecutableOpened{true},
                                             Wire::Promoted{false}};
    for (const Wire::Event& event : events) {
        const std::string record = Wire::encode(event);
        EXPECT_EQ(event, Wire::decodeEvent(record));
        for (std::size_t cut = 0; cut < record.size(); ++cut)
            EXPECT_FALSE(Wire::decodeEvent(record.substr(0, cut)));
        EXPECT_FALSE(Wire::decodeEvent(record + 'x'));
    }
    struct Row {
        const char* name;
        std::string record;
    };
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    const std::vector<Row> refused = {
        {"unknown request", "\x09"},
        {"progress flag not 0 or 1", std::string("\x01\x02", 2) + u32(0)},
        {"one operation more than the limit", std::string("\x01\x00", 2) + u32(Wire::kMaxOperations + 1)},
        {"unknown kind", std::string("\x01\x00", 2) + u32(1) + "\x03" + u32(1) + "/"},
        {"path longer than the record",
         std::string("\x01\x00", 2) + u32(1) + std::string("\x01", 1) + u32(99) + "/"},
        {"pid 0", std::string("\x02", 1) + u32(0)},
        {"negative pid", std::string("\x02", 1) + u32(0xffffffffU)},
        {"over the record limit", "\x03" + std::string(Wire::kMaxRecordBytes, '\0')},
    };
    for (const Row& row : refused) EXPECT_FALSE(Wire::decodeRequest(row.record)) << row.name;
    EXPECT_FALSE(Wire::decodeEvent(std::string("\x01", 1) + u32(0) + std::string(32, '\0') +
                                   u32(Wire::kMaxPhaseBytes + 1) +
                                   std::string(Wire::kMaxPhaseBytes + 1, 'p')))
        << "a phase over its limit";
    const std::string noneFailed = std::string("\x00", 1) + u32(0);
    EXPECT_FALSE(Wire::decodeEvent(std::string("\x02\x01\x00", 3) + u32(1) + "m" + noneFailed))
        << "bytes of no message";
    EXPECT_FALSE(Wire::decodeEvent(std::string("\x02\x01\x00", 3) + u32(0) + "\x01" + u32(0)))
        << "a success that names a failed operation";
    EXPECT_FALSE(
        Wire::decodeEvent(std::string("\x02\x00\x01", 3) + u32(1) + "m" + "\x01" + u32(Wire::kMaxOperations)))
        << "a failed operation beyond the batch's limit";
    EXPECT_FALSE(Wire::decodeEvent(std::string("\x02\x00\x01", 3) + u32(1) + "m" + "\x00" + u32(3)))
        << "an index with no failed operation";
}

TEST(CoreProtocol, ABatchTheFrontCannotDecodeTravelsAsUndecodable) {
    using Batch = HelperShared::KolvaneHelperProtocol::Batch;
    const std::vector<Batch> undecodable = {
        {{"touch", "/A.app"}, {"bogus"}}, {{}}, {}, Batch(Wire::kMaxOperations + 1, {"touch", "/A.app"})};
    for (const Batch& batch : undecodable) {
        const Wire::Run run = Wire::runOf(batch, false);
        EXPECT_FALSE(run.operations);
        EXPECT_EQ(Wire::Request{run}, Wire::decodeRequest(Wire::encode(Wire::Request{run})));
    }
    const Wire::Run good = Wire::runOf({{"move", "/a/A.app", "/b/A.app"}, {"touch", "/b/A.app"}}, true);
    EXPECT_EQ((Wire::Run{true, std::vector<PrivOp>{PrivOp::move("/a/A.app", "/b/A.app"),
                                                   PrivOp::touch("/b/A.app")}}),
              good);
}

class CoreTest : public ServiceFixture {
protected:
    CoreTest() { makeBundle(home() + "/A.app", uid_, gid_); }
    std::shared_ptr<Helper::BatchService> service() const {
        return std::make_shared<Helper::Service>(policy(), gid_);
    }
    // The request every malformed record below is made from: it would install the bundle.
    std::string install() const { return runRecord({PrivOp::move(home() + "/A.app", apps() + "/A.app")}); }
};

TEST_F(CoreTest, AMalformedRecordEndsTheChannelAndRunsNothing) {
    const TestSupport::Manifest before = TestSupport::manifest(scratch.path());
    const std::string good = install();
    struct Row {
        std::string name;
        std::string record;
        std::vector<int> fds;
        int passes = 0;  // see Channel
    };
    std::vector<Row> rows = {
        {"empty record", "", {}},
        {"garbage", "\xff\xfe garbage", {}},
        {"trailing byte", good + '\0', {}},
        {"oversized", good + std::string(Wire::kMaxRecordBytes, 'x'), {}},
        {"a Run with the front's credentials", good, {}, SO_PASSCRED},
    };
    if (passesPidfds()) rows.push_back({"a Run with a pidfd of the front", good, {}, SO_PASSPIDFD});
    for (std::size_t cut = 1; cut < good.size(); cut += 7)
        rows.push_back({"cut at " + std::to_string(cut), good.substr(0, cut), {}});
    Platform::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    rows.push_back({"a descriptor with a Run", good, {null.get()}});
    rows.push_back({"a descriptor with Promote", Wire::encode(Wire::Request{Wire::Promote{}}), {null.get()}});
    rows.push_back({"two descriptors",
                    Wire::encode(Wire::Request{Wire::Executable{::getpid()}}),
                    {null.get(), null.get()}});
    // A record too long for the channel comes in a sealed memfd, and only so.
    const std::string marker(Helper::LongRecord::kMarker);
    Platform::Fd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
    ASSERT_EQ(static_cast<ssize_t>(good.size()), ::write(unsealed.get(), good.data(), good.size()));
    const Platform::Fd garbage = Helper::LongRecord::spill("garbage");
    const Platform::Fd empty = Helper::LongRecord::spill("");
    rows.push_back({"the long-record marker alone", marker, {}});
    rows.push_back({"the marker with a file that is no memfd", marker, {null.get()}});
    rows.push_back({"the marker with an unsealed memfd", marker, {unsealed.get()}});
    rows.push_back({"the marker with a sealed memfd of garbage", marker, {garbage.get()}});
    rows.push_back({"the marker with an empty sealed memfd", marker, {empty.get()}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Channel channel(uid_, service(), nullptr, row.passes);
        ASSERT_TRUE(sendRecord(channel.front(), row.record, row.fds));
        EXPECT_EQ(false, channel.endedByCore());
        EXPECT_FALSE(readEvent(channel.front())) << "the core answered a malformed record";
    }
    EXPECT_EQ(before, TestSupport::manifest(scratch.path()));
}

// The core reads no more of a memfd than the longest record: one byte over is refused unread.
TEST(LongRecord, AMemfdOverTheRecordLimitIsRefused) {
    const std::string atLimit(Wire::kMaxRecordBytes, 'r');
    EXPECT_EQ(atLimit, Helper::LongRecord::unspill(Helper::LongRecord::spill(atLimit).get()));
    EXPECT_EQ(std::nullopt, Helper::LongRecord::unspill(Helper::LongRecord::spill(atLimit + 'r').get()));
}

TEST_F(CoreTest, ARecordInASealedMemfdIsServedLikeOneSentWhole) {
    Channel channel(uid_, service());
    const Platform::Fd spilled = Helper::LongRecord::spill(install());
    ASSERT_TRUE(spilled);
    ASSERT_TRUE(sendRecord(channel.front(), std::string(Helper::LongRecord::kMarker), {spilled.get()}));
    EXPECT_EQ(outcome(true, std::nullopt), readEvent(channel.front()));
    EXPECT_TRUE(TestSupport::exists(apps() + "/A.app"));
    EXPECT_TRUE(channel.end());
}

TEST_F(CoreTest, OutOfPolicyRequestsGetThePolicysAnswerAndOtherConnectionsGoOn) {
    Channel mine(uid_, service());
    // Root's bundle and a path outside every allowed place: refused by the user's own policy,
    // whatever the front says; the channel goes on.
    const TestSupport::Manifest before = TestSupport::manifest(scratch.path());
    ASSERT_TRUE(sendRecord(mine.front(), runRecord({PrivOp::chown(canary() + "/A.app")})));
    EXPECT_EQ(outcome(false, "位置不在允许范围：" + canary() + "/A.app"), readEvent(mine.front()));
    ASSERT_TRUE(sendRecord(mine.front(), runRecord({})));
    EXPECT_EQ(outcome(false, "看不懂的请求"), readEvent(mine.front()));
    EXPECT_EQ(before, TestSupport::manifest(scratch.path()));

    // Another connection's front goes mad; this one still serves, and its request runs.
    Channel other(uid_, service());
    ASSERT_TRUE(sendRecord(other.front(), "garbage"));
    EXPECT_EQ(false, other.endedByCore());
    ASSERT_TRUE(sendRecord(mine.front(), install()));
    EXPECT_EQ(outcome(true, std::nullopt), readEvent(mine.front()));
    EXPECT_TRUE(TestSupport::exists(apps() + "/A.app"));
    EXPECT_TRUE(mine.end());
}

// A place in the budgets whose answers the test sets.
struct PlaceState {
    std::atomic<bool> admits = true;   // promote() succeeds
    std::atomic<bool> closed = false;  // the connection was closed to make room
    std::atomic<int> requests = 0;     // begun and not ended
};
class TestPlace final : public Transport::ConnectionPlace {
public:
    explicit TestPlace(std::shared_ptr<PlaceState> state) : state_(std::move(state)) {}
    bool promote() override { return verified_ = verified_ || (state_->admits && !state_->closed); }
    bool beginRequest() override {
        if (state_->closed) return false;
        ++state_->requests;
        return true;
    }
    void endRequest() override { --state_->requests; }
    bool verified() const override { return verified_; }

private:
    std::shared_ptr<PlaceState> state_;
    bool verified_ = false;
};

// A counted connection runs a batch only after its promotion and while it keeps its place:
// a Run before it is malformed, one after the place was lost ends the channel unexecuted.
TEST_F(CoreTest, ACountedConnectionRunsOnlyOncePromotedAndWhileItHoldsItsPlace) {
    const TestSupport::Manifest before = TestSupport::manifest(scratch.path());
    const std::string promote = Wire::encode(Wire::Request{Wire::Promote{}});
    {
        auto state = std::make_shared<PlaceState>();
        Channel early(uid_, service(), std::make_unique<TestPlace>(state));
        ASSERT_TRUE(sendRecord(early.front(), install()));
        EXPECT_EQ(false, early.endedByCore());
    }
    {
        auto state = std::make_shared<PlaceState>();
        state->admits = false;
        Channel refused(uid_, service(), std::make_unique<TestPlace>(state));
        ASSERT_TRUE(sendRecord(refused.front(), promote));
        EXPECT_EQ(Wire::Event{Wire::Promoted{false}}, readEvent(refused.front()));
        ASSERT_TRUE(sendRecord(refused.front(), install()));
        EXPECT_EQ(false, refused.endedByCore());
    }
    {
        auto state = std::make_shared<PlaceState>();
        Channel evicted(uid_, service(), std::make_unique<TestPlace>(state));
        ASSERT_TRUE(sendRecord(evicted.front(), promote));
        EXPECT_EQ(Wire::Event{Wire::Promoted{true}}, readEvent(evicted.front()));
        state->closed = true;
        ASSERT_TRUE(sendRecord(evicted.front(), install()));
        EXPECT_EQ(true, evicted.endedByCore());
        EXPECT_FALSE(readEvent(evicted.front()));
    }
    EXPECT_EQ(before, TestSupport::manifest(scratch.path()));

    auto state = std::make_shared<PlaceState>();
    Channel admitted(uid_, service(), std::make_unique<TestPlace>(state));
    ASSERT_TRUE(sendRecord(admitted.front(), promote));
    EXPECT_EQ(Wire::Event{Wire::Promoted{true}}, readEvent(admitted.front()));
    ASSERT_TRUE(sendRecord(admitted.front(), install()));
    EXPECT_EQ(outcome(true, std::nullopt), readEvent(admitted.front()));
    EXPECT_TRUE(TestSupport::exists(apps() + "/A.app"));
    // The place is held until the outcome has been sent (so that no room-making closes the
    // channel between the two): the count drops just after the outcome, and the test waits
    // for it.
    const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(5));
    while (state->requests != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(0, state->requests);
    EXPECT_TRUE(admitted.end());
}

TEST_F(CoreTest, TheExecutableIsOpenedOnlyForAProcessOfTheConnectionsUser) {
    TestSupport::Child users(uid_, gid_, [] { ::pause(); });
    TestSupport::Child roots(0, 0, [] { ::pause(); });
    TestSupport::Child another(TestSupport::kUserWithoutRecord, TestSupport::kGroupWithoutRecord,
                               [] { ::pause(); });
    // What counts is the effective uid: a program that is set-user-id to the user, started by
    // another (real uid the other's), acts for the user; one set-user-id to another, started by
    // the user, does not.
    auto asIds = [](uid_t real, uid_t effective) {
        return [real, effective] {
            if (::setresuid(real, effective, effective) != 0) ::_exit(126);
            ::pause();
        };
    };
    TestSupport::Child setuidToUser(0, 0, asIds(TestSupport::kUserWithoutRecord, uid_));
    TestSupport::Child setuidToAnother(0, 0, asIds(uid_, TestSupport::kUserWithoutRecord));
    // The user may run, but not read, a program of root's of mode 0711.
    const std::string unreadable = scratch / "unreadable";
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream(unreadable, std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(0, ::chmod(unreadable.c_str(), 0711));
    TestSupport::Child runsUnreadable(uid_, gid_,
                                      [&] { ::execl(unreadable.c_str(), "sleep", "60", nullptr); });
    // One of the user's own processes inside a user namespace it made, where it could make the
    // kernel's view of its executable say what it likes.
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    Platform::Fd readyRead(ready[0]);
    Platform::Fd readyWrite(ready[1]);
    // It cannot where ordinary users may not make user namespaces (in a chroot, or with them
    // turned off): that row is then left out, and the test says so.
    TestSupport::Child namespaced(uid_, gid_, [&] {
        const char error = static_cast<char>(::unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
        if (::write(readyWrite.get(), &error, 1) != 1) return;
        ::pause();
    });
    char unshareError = 0;
    ASSERT_EQ(1, ::read(readyRead.get(), &unshareError, 1));
    ASSERT_TRUE(runsAs(users.pid(), uid_) && runsAs(another.pid(), TestSupport::kUserWithoutRecord) &&
                runsAs(setuidToUser.pid(), uid_) &&
                runsAs(setuidToAnother.pid(), TestSupport::kUserWithoutRecord));
    ASSERT_TRUE(runsImage(runsUnreadable.pid(), unreadable));
    Platform::Fd usersPidfd(static_cast<int>(::syscall(SYS_pidfd_open, users.pid(), 0)));
    Platform::Fd rootsPidfd(static_cast<int>(::syscall(SYS_pidfd_open, roots.pid(), 0)));
    ASSERT_TRUE(usersPidfd && rootsPidfd);
    // One of the user's that has ended and is not reaped yet: its pid still names it.
    int hold[2];
    ASSERT_EQ(0, ::pipe2(hold, O_CLOEXEC));
    Platform::Fd holdRead(hold[0]);
    Platform::Fd holdWrite(hold[1]);
    TestSupport::Child ended(uid_, gid_, [&] {
        holdWrite.reset();
        char byte;
        (void)!::read(holdRead.get(), &byte, 1);
    });
    Platform::Fd endedPidfd(static_cast<int>(::syscall(SYS_pidfd_open, ended.pid(), 0)));
    ASSERT_TRUE(endedPidfd);
    holdWrite.reset();
    siginfo_t endedInfo{};
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(ended.pid()), &endedInfo, WEXITED | WNOWAIT));
    Channel channel(uid_, service());
    struct Row {
        const char* name;
        pid_t pid;
        int pidfd;
        bool opened;
    };
    std::vector<Row> rows = {
        {"the user's process", users.pid(), -1, true},
        {"the user's process, with its pidfd", users.pid(), usersPidfd.get(), true},
        {"root's process", roots.pid(), -1, false},
        {"another user's process", another.pid(), -1, false},
        {"a process of real uid another's, effective uid the user's", setuidToUser.pid(), -1, true},
        {"a process of real uid the user's, effective uid another's", setuidToAnother.pid(), -1, false},
        {"the user's process running a program the user cannot read", runsUnreadable.pid(), -1, false},
        {"the user's pid with root's process's pidfd", users.pid(), rootsPidfd.get(), false},
        {"root's pid with the user's process's pidfd", roots.pid(), usersPidfd.get(), false},
        {"no such process", 0x3ffffff0, -1, false},
        {"the user's process that has ended, with its pidfd", ended.pid(), endedPidfd.get(), false},
        {"the user's pid with the pidfd of the user's process that has ended", users.pid(), endedPidfd.get(),
         false},
    };
    if (unshareError == 0)
        rows.push_back({"the user's process in a user namespace of its own", namespaced.pid(), -1, false});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> fds;
        if (row.pidfd >= 0) fds.push_back(row.pidfd);
        ASSERT_TRUE(sendRecord(channel.front(), Wire::encode(Wire::Request{Wire::Executable{row.pid}}), fds));
        std::vector<Platform::Fd> passed;
        EXPECT_EQ(Wire::Event(Wire::ExecutableOpened{row.opened}), readEvent(channel.front(), &passed));
        ASSERT_EQ(row.opened ? 2U : 0U, passed.size());
        if (!row.opened) continue;
        const Platform::Fd& exe = passed[0];
        EXPECT_TRUE(Helper::imageLives(passed[1].get()));
        struct stat opened {};
        struct stat real {};
        ASSERT_EQ(0, ::fstat(exe.get(), &opened));
        ASSERT_EQ(0, ::stat(("/proc/" + std::to_string(row.pid) + "/exe").c_str(), &real));
        EXPECT_EQ(real.st_ino, opened.st_ino);
        EXPECT_EQ(O_RDONLY, ::fcntl(exe.get(), F_GETFL) & O_ACCMODE);
    }
    EXPECT_TRUE(channel.end());
    if (unshareError != 0)
        GTEST_SKIP()
            << "the other cases ran; a process of the user in a user namespace of its own is left out: "
               "unshare(CLONE_NEWUSER) fails here for an ordinary user ("
            << std::strerror(unshareError) << "; in a chroot, or with unprivileged user namespaces off)";
}

// A process that ends once its executable is open, before the core has finished with it, gets
// nothing: what the core hands over is of a process that still runs.
TEST_F(CoreTest, TheExecutableOfAProcessThatEndsMeanwhileIsNotHandedOver) {
    TestSupport::Child users(uid_, gid_, [] { ::pause(); });
    ASSERT_TRUE(runsAs(users.pid(), uid_));
    Platform::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, users.pid(), 0)));
    ASSERT_TRUE(pidfd);
    ASSERT_TRUE(Helper::executableOf(users.pid(), pidfd.get(), uid_).executable);
    bool ended = false;
    Helper::testing::setBeforeLivenessCheck([&](pid_t pid) {
        pollfd gone{pidfd.get(), POLLIN, 0};
        ended = ::kill(pid, SIGKILL) == 0 && ::poll(&gone, 1, 5000) == 1;
    });
    const Helper::SenderImage image = Helper::executableOf(users.pid(), pidfd.get(), uid_);
    Helper::testing::setBeforeLivenessCheck({});
    ASSERT_TRUE(ended);
    EXPECT_FALSE(image.executable);
    EXPECT_FALSE(image.witness);
}

// The witness tells the front, without the core, that a verified process has exec'd or ended:
// from then on it reads nothing, also for a front that is not root.
TEST_F(CoreTest, TheWitnessEndsWhenTheProcessExecsOrEnds) {
    int go[2];
    ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
    Platform::Fd goRead(go[0]);
    Platform::Fd goWrite(go[1]);
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    Platform::Fd readyRead(ready[0]);
    Platform::Fd readyWrite(ready[1]);
    TestSupport::Child client(uid_, gid_, [&] {
        char byte = 'r';
        if (::write(readyWrite.get(), &byte, 1) != 1 || ::read(goRead.get(), &byte, 1) != 1) return;
        if (byte == 'e') ::execl("/bin/sleep", "sleep", "60", nullptr);
    });
    char running = 0;
    ASSERT_EQ(1, ::read(readyRead.get(), &running, 1));  // the client runs as the user now
    Channel channel(uid_, service());
    auto ask = [&] {
        std::vector<Platform::Fd> passed;
        EXPECT_TRUE(sendRecord(channel.front(), Wire::encode(Wire::Request{Wire::Executable{client.pid()}})));
        readEvent(channel.front(), &passed);
        return passed;
    };
    std::vector<Platform::Fd> before = ask();
    ASSERT_EQ(2U, before.size());
    // Read the way a front reads it: by an unprivileged process it was passed to.
    auto livesForNobody = [](int witness) {
        TestSupport::Child reader(TestSupport::kUser, TestSupport::kUserGroup,
                                  [witness] { ::_exit(Helper::imageLives(witness) ? 0 : 1); });
        return reader.wait();
    };
    EXPECT_TRUE(livesForNobody(before[1].get()));

    ASSERT_EQ(1, ::write(goWrite.get(), "e", 1));
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = !Helper::imageLives(before[1].get());
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the witness still reads after exec";
    EXPECT_FALSE(livesForNobody(before[1].get()));
    // The new image gets a witness of its own, which ends with the process.
    std::vector<Platform::Fd> after = ask();
    ASSERT_EQ(2U, after.size());
    EXPECT_TRUE(Helper::imageLives(after[1].get()));
    client.stop();
    EXPECT_FALSE(Helper::imageLives(after[1].get()));
    EXPECT_TRUE(channel.end());
}

}  // namespace
