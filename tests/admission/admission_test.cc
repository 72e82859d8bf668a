// Admission end to end: the real daemon, run as root in the sandbox, and probe clients of
// the test users, signed in various ways. Nothing a refused client asks for may happen.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ChildOutput.h"
#include "HelperShared/HelperIDs.h"
#include "Platform/Fd.h"
#include "Programs.h"
#include "TestTime.h"
#include "Varlink/Varlink.h"
#include "core/Listener.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using HelperShared::HelperIDs;
using Batch = HelperShared::KolvaneHelperProtocol::Batch;

const std::string kSocket = "/run/" + std::string(HelperIDs::machService);
// Copies of the built programs (see Programs.h), all made before the first child starts.
struct Programs {
    std::string daemon = Sandbox::program(HELPERD);
    std::string probeSigned = Sandbox::program(PROBE_SIGNED);
    std::string probeUnsigned = Sandbox::program(PROBE_UNSIGNED);
    std::string probeOtherIdentifier = Sandbox::program(PROBE_OTHER_IDENTIFIER);
    std::string probeTampered = Sandbox::program(PROBE_TAMPERED);
    std::string kolvanectl = Sandbox::program(KOLVANECTL);
    std::string unsignedKolvanectl = Sandbox::program(UNSIGNED_KOLVANECTL);
    std::string impostor = Sandbox::program(IMPOSTOR);
};
const Programs& programs() {
    static const Programs copies;
    return copies;
}
// A user with a record but an empty home directory, added to the sandbox's user database.
constexpr uid_t kNoHomeUid = 61003;
// Nine more users with a record and a home (which need not exist), added like it.
constexpr uid_t kCrowdUid = 61100;
constexpr int kCrowd = 9;
// A thousand more, and one: accounts that hold connections which send nothing, and a newcomer.
constexpr uid_t kSilentUid = 64000;
constexpr int kSilentAccounts = 1000;
// What eight hostile megabyte requests may add to the daemon's resident memory, at the peak
// and once they are answered (see the README's limits).
constexpr long kHostilePeakKiB = 32 * 1024;
constexpr long kHostileAfterKiB = 6 * 1024;

std::string denied() { return Varlink::encodeError({"org.varlink.service.PermissionDenied", "{}"}); }
std::string version() { return Varlink::encodeVersionCall(HelperIDs::machService); }
std::string run(const Batch& batch) { return Varlink::encodeRunCall(HelperIDs::machService, batch); }
std::string ran(bool success, std::optional<std::string> message = std::nullopt) {
    return Varlink::encodeRunReply(success, message);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, int out, int errOut = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (errOut >= 0) posix_spawn_file_actions_adddup2(&actions, errOut, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::system_error(err, std::generic_category(), "spawn " + argv[0]);
    return pid;
}

// Runs `argv`; its output lines, and "exit N" when it did not end with status 0.
std::vector<std::string> outputOf(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Platform::Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const pid_t pid = spawn(argv, writeEnd.get());
    writeEnd.reset();
    std::string output = TestSupport::readToEnd(readEnd.get());
    const int status = TestSupport::reap(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
    return lines(output);
}

// Runs `program` as `user` (a name, a uid, or "root") with the actions; its output lines.
std::vector<std::string> probe(const std::string& user, const std::string& program,
                               const std::vector<std::string>& actions) {
    std::vector<std::string> argv;
    if (user != "root") argv = {AS_USER, user};
    argv.push_back(program);
    argv.push_back("--socket");
    argv.push_back(kSocket);
    argv.insert(argv.end(), actions.begin(), actions.end());
    return outputOf(argv);
}

void makeBundle(const std::string& path, uid_t owner) {
    fs::create_directories(path + "/Contents");
    std::ofstream(path + "/Contents/Info.plist") << "<plist/>";
    for (const auto& p : {path, path + "/Contents", path + "/Contents/Info.plist"}) {
        if (::lchown(p.c_str(), owner, owner) != 0)
            throw std::system_error(errno, std::generic_category(), p);
    }
}

bool connectable() {
    Platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocket.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

pid_t daemonPid = -1;

// The daemon for the whole suite, started by hand (it creates its own socket).
class Daemon : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(nullptr, std::getenv("KOLVANE_SANDBOX")) << "run me through tests/sandbox/sandbox.sh";
        addUserWithoutHome();
        pid_ = spawn({programs().daemon}, -1);
        daemonPid = pid_;
        for (const auto deadline =
                 std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(5));
             !connectable() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(connectable()) << "the daemon did not come up at " << kSocket;
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    // The sandbox's private /etc/passwd, with one more record bind-mounted over it; the
    // sandbox's mount namespace takes the mount away with it.
    static void addUserWithoutHome() {
        std::stringstream copy;
        copy << std::ifstream("/etc/passwd").rdbuf();
        const std::string extended = "/run/admission-passwd";
        std::ofstream records(extended);
        records << copy.str() << "nohome:x:" << kNoHomeUid << ":" << kNoHomeUid << ":No Home::/bin/sh\n";
        for (uid_t uid = kCrowdUid; uid < kCrowdUid + kCrowd; ++uid)
            records << "crowd" << uid << ":x:" << uid << ":" << uid << "::/home/crowd" << uid << ":/bin/sh\n";
        for (uid_t uid = kSilentUid; uid <= kSilentUid + kSilentAccounts; ++uid)
            records << "silent" << uid << ":x:" << uid << ":" << uid << "::/home/silent" << uid
                    << ":/bin/sh\n";
        records.close();
        ::chmod(extended.c_str(), 0644);
        if (::mount(extended.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "bind-mount /etc/passwd");
    }

    pid_t pid_ = -1;
};

TEST(Admission, WhoIsServed) {
    const std::string source = "/var/folders/xy/T/Probe.app";
    const std::string target = "/Applications/Probe.app";
    makeBundle(source, 61001);
    const std::string move = "send:" + run({{"move", source, target}});
    const std::string& signedProbe = programs().probeSigned;
    const std::string& unsignedProbe = programs().probeUnsigned;
    const std::string& otherIdentifierProbe = programs().probeOtherIdentifier;
    const std::string& tamperedProbe = programs().probeTampered;
    struct Row {
        const char* name;
        std::string user;
        std::string program;
        std::vector<std::string> actions;
        std::vector<std::string> seen;
    };
    std::vector<Row> rows = {
        {"signed client of a user",
         "alice",
         signedProbe,
         {"send:" + version(), "read"},
         {Varlink::encodeVersionReply("1")}},
        {"superuser", "root", signedProbe, {"send:" + version(), "read"}, {"EOF"}},
        {"uid without a record", "61009", signedProbe, {"send:" + version(), "read"}, {"EOF"}},
        {"user without a home",
         std::to_string(kNoHomeUid),
         signedProbe,
         {"send:" + version(), "read"},
         {"EOF"}},
        {"unsigned client", "alice", unsignedProbe, {move, "read", "read"}, {denied(), "EOF"}},
        {"signed for another identifier",
         "alice",
         otherIdentifierProbe,
         {move, "read", "read"},
         {denied(), "EOF"}},
        {"tampered copy of the signed client",
         "alice",
         tamperedProbe,
         {move, "read", "read"},
         {denied(), "EOF"}},
        {"socket handed over to an unsigned process",
         "alice",
         signedProbe,
         {"send:" + version(), "read", "handover:" + unsignedProbe, move, "read", "read"},
         {Varlink::encodeVersionReply("1"), denied(), "EOF"}},
        {"socket handed over to a signed process",
         "alice",
         signedProbe,
         {"handover:" + signedProbe, "send:" + version(), "read"},
         {Varlink::encodeVersionReply("1")}},
        {"run without a batch",
         "alice",
         signedProbe,
         {"send:" + version(), "read",
          "send:{\"method\":\"" + std::string(HelperIDs::machService) + ".Run\",\"parameters\":{}}", "read"},
         {Varlink::encodeVersionReply("1"), ran(false, "看不懂的请求")}},
        {"signed client that sends its Run first",
         "alice",
         signedProbe,
         {move, "read", "read"},
         {denied(), "EOF"}},
    };
    // The shipped client, and an unsigned build of it, in the refused cases: kolvanectl says
    // why on its error output and prints nothing else; for users the helper does not serve
    // it says so before connecting (status 1), for its refused signature status 3.
    struct Refused {
        const char* name;
        std::string user;
        std::string program;
        std::string exit;
    };
    for (const Refused& refused :
         {Refused{"superuser with kolvanectl", "root", programs().kolvanectl, "exit 1"},
          Refused{"uid without a record with kolvanectl", "61009", programs().kolvanectl, "exit 1"},
          Refused{"unsigned build of kolvanectl", "alice", programs().unsignedKolvanectl, "exit 3"}}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"version"}, std::vector<std::string>{"run", "move", source, target}})
            rows.push_back({refused.name, refused.user, refused.program, args, {refused.exit}});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + (" " + row.actions.front()));
        EXPECT_EQ(row.seen, probe(row.user, row.program, row.actions));
        EXPECT_TRUE(fs::exists(source));
        EXPECT_FALSE(fs::exists(target));
    }
    // The very request every refused client sent, from the signed client: it runs.
    EXPECT_EQ((std::vector<std::string>{Varlink::encodeVersionReply("1"), ran(true)}),
              probe("alice", signedProbe, {"send:" + version(), "read", move, "read"}));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(target));
    // And the shipped client, moving it back.
    EXPECT_EQ(std::vector<std::string>{"success"},
              probe("alice", programs().kolvanectl, {"run", "move", target, source}));
    EXPECT_TRUE(fs::exists(source));
}

TEST(Admission, EachUserGetsOwnPolicy) {
    const std::string alices = "/var/folders/xy/T/Alice.app";
    const std::string bobs = "/var/folders/zz/T/Bob.app";
    makeBundle(alices, 61001);
    makeBundle(bobs, 61002);
    const std::string intoApplications = "/Applications/";
    const std::string& signedProbe = programs().probeSigned;
    auto attempt = [&](const std::string& user, const std::string& theirs, const std::string& mine) {
        return std::async(std::launch::async, [=] {
            return probe(
                user, signedProbe,
                {"send:" + version(), "read",
                 "send:" + run({{"move", theirs, "/Applications/Theirs-" + user + ".app"}}), "read",
                 "send:" + run({{"move", mine, intoApplications + fs::path(mine).filename().string()}}),
                 "read",
                 "send:" +
                     run({{"touch", "/home/" + std::string(user == "alice" ? "bob" : "alice") + "/X.app"}}),
                 "read"});
        });
    };
    // Both connections are open at the same time.
    auto alice = attempt("alice", bobs, alices);
    auto bob = attempt("bob", alices, bobs);
    const std::string outside = "位置不在允许范围：";
    EXPECT_EQ((std::vector<std::string>{Varlink::encodeVersionReply("1"),
                                        ran(false, outside + bobs + " → /Applications/Theirs-alice.app"),
                                        ran(true), ran(false, outside + "/home/bob/X.app")}),
              alice.get());
    EXPECT_EQ((std::vector<std::string>{Varlink::encodeVersionReply("1"),
                                        ran(false, outside + alices + " → /Applications/Theirs-bob.app"),
                                        ran(true), ran(false, outside + "/home/alice/X.app")}),
              bob.get());
    EXPECT_TRUE(fs::exists("/Applications/Alice.app"));
    EXPECT_TRUE(fs::exists("/Applications/Bob.app"));
}

// The next line the child writes to `fd` (without its newline), or "" at end or timeout.
std::string readLine(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(TestTime::scaled(std::chrono::seconds(10)).count())) != 1)
            return line;
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') return line;
        line.push_back(c);
    }
}

// Exec keeps the pid: a request sent by an unsigned program that then execs a signed one
// must not pass for the signed program's. Neither variant may move the bundle.
TEST(Admission, ExecAfterSendingIsNotServed) {
    const std::string source = "/var/folders/xy/T/Exec.app";
    const std::string target = "/Applications/Exec.app";
    makeBundle(source, 61001);
    const std::string request = run({{"move", source, target}});

    // Without any timing: the request's NUL comes from the signed program the sender became.
    EXPECT_EQ((std::vector<std::string>{denied(), "EOF"}),
              probe("alice", programs().probeUnsigned,
                    {"raw:" + request, "exec:" + programs().probeSigned, "--fd", "send:", "read", "read"}));
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(target));

    // Verified first, then exec'd in place into an unsigned program that sends the Run on the
    // same connection: the process is the same, its image is not, so it is checked again.
    EXPECT_EQ((std::vector<std::string>{Varlink::encodeVersionReply("1"), denied(), "EOF"}),
              probe("alice", programs().probeSigned,
                    {"send:" + version(), "read", "exec:" + programs().probeUnsigned, "--fd",
                     "send:" + request, "read", "read"}));
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(target));

    // The whole request is queued while the daemon is held, then the sender execs the shipped
    // kolvanectl, which never touches that connection and stays alive, waiting on a socket
    // that does not answer; only then does the daemon read the request.
    const std::string trapPath = "/run/admission-trap";
    ::unlink(trapPath.c_str());
    Platform::Fd trap(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, trapPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, ::bind(trap.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::chmod(trapPath.c_str(), 0666));
    ASSERT_EQ(0, ::listen(trap.get(), 1));
    ASSERT_EQ(0, ::kill(daemonPid, SIGSTOP));
    int stopped = 0;
    ASSERT_EQ(daemonPid, ::waitpid(daemonPid, &stopped, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(stopped));
    struct Resume {
        ~Resume() { ::kill(daemonPid, SIGCONT); }
    } resume;
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
    Platform::Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const pid_t sender =
        spawn({AS_USER, "alice", programs().probeUnsigned, "--socket", kSocket, "send:" + request,
               "fork-read:2", "exec:" + programs().kolvanectl, "--socket", trapPath, "version"},
              writeEnd.get());
    writeEnd.reset();
    pollfd waiting{trap.get(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&waiting, 1, static_cast<int>(TestTime::scaled(std::chrono::seconds(10)).count())));
    Platform::Fd kolvanectlsOwn(::accept4(trap.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(kolvanectlsOwn);
    ::kill(daemonPid, SIGCONT);
    EXPECT_EQ(denied(), readLine(readEnd.get()));
    EXPECT_EQ("EOF", readLine(readEnd.get()));
    kolvanectlsOwn.reset();
    ::waitpid(sender, nullptr, 0);
    ::unlink(trapPath.c_str());
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(target));
}

// Inside a user namespace of its own, an unsigned program of alice's can make the kernel say
// that its executable is the signed kolvanectl (PR_SET_MM_MAP), or that its bytes come from a
// signed child (SCM_CREDENTIALS with that child's pid, in a pid namespace of its own). Both
// ask for a Version, then a Run that would move alice's bundle; neither is served, and no
// more is the same program without the swap.
TEST(Admission, SendersOfAnotherUserNamespaceAreNotServed) {
    for (const auto& [mode, program] :
         {std::pair<std::string, std::string>{"exe-swap", programs().kolvanectl},
          {"no-swap", programs().kolvanectl},
          {"claim-pid", programs().probeSigned}}) {
        SCOPED_TRACE(mode);
        const std::string source = "/var/folders/xy/T/Namespace-" + mode + ".app";
        const std::string target = "/Applications/Namespace-" + mode + ".app";
        makeBundle(source, 61001);
        const std::vector<std::string> seen =
            outputOf({programs().impostor, "--user", "61001:61001", "--socket", kSocket, mode, program,
                      version(), run({{"move", source, target}})});
        if (seen == std::vector<std::string>{"exit 77"}) GTEST_SKIP() << "the exe swap is written for x86-64";
        EXPECT_EQ((std::vector<std::string>{denied(), "EOF"}), seen);
        EXPECT_TRUE(fs::exists(source));
        EXPECT_FALSE(fs::exists(target));
    }
}

// `Name:  123 kB` from /proc/<daemon>/<file>, in KiB.
long daemonKiB(const std::string& file, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(daemonPid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

// The daemon's resident memory counted page by page (smaps_rollup walks its page tables):
// VmRSS in /proc/<pid>/status is summed from per-CPU counters that may lag by megabytes on a
// machine with many cores.
long residentKiB() { return daemonKiB("smaps_rollup", "Rss"); }

// Clock ticks the daemon's main thread has run, in user and system mode (/proc, see proc(5)).
long mainThreadTicks() {
    const std::string pid = std::to_string(daemonPid);
    std::ifstream in("/proc/" + pid + "/task/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // from field 3 on
    std::string field;
    long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) ticks += std::atol(field.c_str());
    }
    return ticks;
}

std::set<int> descriptorSetOf(pid_t pid) {
    std::set<int> fds;
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone))
        fds.insert(std::atoi(entry.path().filename().c_str()));
    return fds;
}
std::set<int> daemonDescriptorSet() { return descriptorSetOf(daemonPid); }
std::size_t daemonDescriptors() { return daemonDescriptorSet().size(); }

// The front of user `uid`: the daemon's child that runs as that user (-1: none).
pid_t frontOf(uid_t uid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream in(entry.path() / "status");
        long parent = -1;
        long real = -1;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("PPid:", 0) == 0) parent = std::atol(line.c_str() + 5);
            if (line.rfind("Uid:", 0) == 0) real = std::atol(line.c_str() + 4);
        }
        if (parent == daemonPid && real == static_cast<long>(uid)) return pid;
    }
    return -1;
}

// A child with its output on a pipe, killed and reaped at the end of the scope.
struct Started {
    explicit Started(const std::vector<std::string>& argv, int err = -1) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        out.reset(pipeFds[0]);
        Platform::Fd writeEnd(pipeFds[1]);
        pid = spawn(argv, writeEnd.get(), err);
    }
    ~Started() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    Platform::Fd out;
};

// One user's 1,050 processes each send one byte of a request on one connection: her front,
// which reads the request, holds a descriptor per sender (its pidfd) only up to a small bound,
// the core none, and bob is served. Then
// the daemon is left without a descriptor to spare while connections wait to be accepted:
// its main thread rests instead of calling accept at full speed, and serves them once
// descriptors are free again.
TEST(Admission, DescriptorShortageNeitherLocksOutNorSpins) {
    const std::string bundle = "/var/folders/zz/T/Touch.app";
    makeBundle(bundle, 61002);
    const std::vector<std::string> touch = {"run", "touch", bundle};
    ASSERT_EQ(std::vector<std::string>{"success"}, probe("bob", programs().kolvanectl, touch));
    (void)probe("alice", programs().kolvanectl, {"version"});  // her front starts with her first connection
    const pid_t alices = frontOf(61001);
    ASSERT_GT(alices, 0);
    const std::size_t idle = daemonDescriptors();
    const std::size_t frontIdle = descriptorSetOf(alices).size();
    {
        Started senders({AS_USER, "alice", programs().probeSigned, "--socket", kSocket, "senders:1050"});
        ASSERT_EQ("sent", readLine(senders.out.get()));
        // The most the front held while it read what it had been sent.
        std::size_t frontHeld = 0;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
             std::chrono::steady_clock::now() < until;)
            frontHeld = std::max(frontHeld, descriptorSetOf(alices).size());
        const std::size_t held = daemonDescriptors();
        std::printf(
            "descriptors with 1,050 senders of one request: daemon %zu (%zu idle), alice's front %zu "
            "(%zu idle)\n",
            held, idle, frontHeld, frontIdle);
        EXPECT_LT(held, idle + 2 * Transport::kMaxSendersPerRequest);
        EXPECT_LT(frontHeld, frontIdle + 2 * Transport::kMaxSendersPerRequest);
        EXPECT_EQ(std::vector<std::string>{"success"}, probe("bob", programs().kolvanectl, touch));
    }

    // Until the connection threads of the senders have ended and given their descriptors back.
    for (const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(5));
         daemonDescriptors() > idle && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rlimit before{};
    ASSERT_EQ(0, ::prlimit(daemonPid, RLIMIT_NOFILE, nullptr, &before));
    struct RestoreLimit {
        rlimit limit;
        ~RestoreLimit() { ::prlimit(daemonPid, RLIMIT_NOFILE, &limit, nullptr); }
    } restore{before};
    // The lowest descriptor number that is free: with the limit there, no descriptor is to be had.
    rlim_t lowestFree = 0;
    for (const std::set<int> open = daemonDescriptorSet(); open.count(static_cast<int>(lowestFree));)
        ++lowestFree;
    const rlimit scarce{lowestFree, before.rlim_max};
    ASSERT_EQ(0, ::prlimit(daemonPid, RLIMIT_NOFILE, &scarce, nullptr));
    std::vector<std::unique_ptr<Started>> waiting;
    for (int i = 0; i < 8; ++i)
        waiting.push_back(std::make_unique<Started>(
            std::vector<std::string>{AS_USER, "alice", programs().probeSigned, "--socket", kSocket, "read"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them connected by now
    const long ticksBefore = mainThreadTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long ticks = mainThreadTicks() - ticksBefore;
    std::printf("main thread: %ld ticks of %ld in one second without descriptors\n", ticks,
                ::sysconf(_SC_CLK_TCK));
    // Spinning takes all of a tick count of _SC_CLK_TCK (100) per second.
    EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) / 4);
    ASSERT_EQ(0, ::prlimit(daemonPid, RLIMIT_NOFILE, &before, nullptr));
    EXPECT_EQ(std::vector<std::string>{"success"}, probe("bob", programs().kolvanectl, touch));
}

// Threads of the daemon: the main one and one per open connection.
long daemonThreads() { return daemonKiB("status", "Threads"); }

// Eight accounts each start eight kolvanectl whose error output is a full pipe: each is
// admitted, sends its Run, gets its refusal and blocks writing it, holding its connection
// open; together they hold every admitted place. A ninth account is served all the same.
TEST(Admission, HeldConnectionsOfEightAccountsLeaveANinthServed) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK));
    Platform::Fd readEnd(pipeFds[0]), full(pipeFds[1]);
    const std::string filler(4096, 'x');
    while (::write(full.get(), filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(EAGAIN, errno);
    // Blocking again, so that a write into it waits (the flag belongs to the shared file).
    ASSERT_EQ(0, ::fcntl(full.get(), F_SETFL, 0));

    // Until the connections of earlier tests have ended: the main thread alone.
    for (const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(5));
         daemonThreads() > 1 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long threadsBefore = daemonThreads();
    ASSERT_EQ(1, threadsBefore);
    std::vector<std::unique_ptr<Started>> holders;
    for (int account = 0; account < 8; ++account) {
        for (std::size_t i = 0; i < Transport::kMaxConnectionsPerUser; ++i)
            holders.push_back(std::make_unique<Started>(
                std::vector<std::string>{AS_USER, std::to_string(kCrowdUid + account), programs().kolvanectl,
                                         "--socket", kSocket, "run", "touch", "/nowhere.app"},
                full.get()));
    }
    const long held = static_cast<long>(holders.size());
    for (const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(20));
         daemonThreads() < threadsBefore + held && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(threadsBefore + held, daemonThreads()) << "the held connections did not all come up";
    // Until every Run has been refused and each holder waits on the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto ninth = [] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(std::vector<std::string>{"helper protocol version 1"},
                  probe(std::to_string(kCrowdUid + 8), programs().kolvanectl, {"version"}));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    };
    const auto crowded = ninth();
    const std::size_t descriptors = daemonDescriptors();
    holders.clear();
    const auto alone = ninth();
    std::printf(
        "ninth account answered in %lld ms with %ld connections held by eight others (daemon "
        "descriptors %zu), %lld ms without them\n",
        static_cast<long long>(crowded.count()), held, descriptors, static_cast<long long>(alone.count()));
}

// A process of root's that holds, for each of `accounts` accounts from `first`, `each`
// connections that send nothing, and opens a new one as soon as one is closed, until it is
// killed. It counts the connections it has opened at first and those it opened again.
class SilentHolders {
    struct Counts {
        long opened;
        long reopened;
    };

public:
    SilentHolders(uid_t first, int accounts, int each)
        : slots_(static_cast<std::size_t>(accounts * each)),
          counts_(static_cast<Counts*>(
              ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        if (counts_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
        *counts_ = {};
        pid_ = ::fork();
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) hold(first, each);
    }
    ~SilentHolders() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::munmap(counts_, sizeof(Counts));
    }
    long opened() const { return __atomic_load_n(&counts_->opened, __ATOMIC_RELAXED); }
    long reopened() const { return __atomic_load_n(&counts_->reopened, __ATOMIC_RELAXED); }

private:
    // Only system calls from here on, in the child of a process that may have threads.
    [[noreturn]] void hold(uid_t first, int each) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kSocket.c_str(), sizeof addr.sun_path - 1);
        // Connected as the slot's account: its effective uid is what the daemon reads.
        const auto open = [&](std::size_t slot) {
            const uid_t uid = first + static_cast<uid_t>(slot) / static_cast<uid_t>(each);
            if (::syscall(SYS_setresuid, -1, uid, -1) != 0) ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
            if (::syscall(SYS_setresuid, -1, 0, -1) != 0) ::_exit(2);
            slots_[slot] = {fd, POLLIN, 0};
        };
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            open(slot);
            __atomic_add_fetch(&counts_->opened, 1, __ATOMIC_RELAXED);
        }
        for (;;) {
            if (::poll(slots_.data(), slots_.size(), -1) <= 0) continue;
            for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
                if (slots_[slot].revents == 0) continue;
                ::close(slots_[slot].fd);
                open(slot);
                __atomic_add_fetch(&counts_->reopened, 1, __ATOMIC_RELAXED);
            }
        }
    }

    std::vector<pollfd> slots_;
    Counts* counts_;
    pid_t pid_ = -1;
};

// Accounts each holding connections that send nothing, each reopened as soon as the daemon
// closes it, take no place a served user needs: 64 accounts with one each (they used to fill
// every place of connections not yet verified), and 1,000 accounts with five each, more than
// the silent connections' own budget, so that they keep taking each other's places. A newcomer
// is answered every time.
TEST(Admission, SilentConnectionsOfManyAccountsLeaveANewcomerServed) {
    const struct {
        int accounts;
        int each;
        int tries;
    } rows[] = {{64, 1, 6}, {kSilentAccounts, 5, 3}};
    const std::string newcomer = std::to_string(kSilentUid + kSilentAccounts);
    // With the newcomer's front started.
    ASSERT_EQ(std::vector<std::string>{"helper protocol version 1"},
              probe(newcomer, programs().kolvanectl, {"version"}));
    const std::size_t idle = daemonDescriptors();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.accounts) + " accounts");
        // Until the connections of the row before have ended.
        for (const auto deadline =
                 std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(5));
             daemonDescriptors() > idle && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long idleKiB = residentKiB();
        const std::size_t held = static_cast<std::size_t>(row.accounts * row.each);
        const SilentHolders holders(kSilentUid, row.accounts, row.each);
        const std::size_t present = std::min(held, Transport::kMaxSilentConnections);
        // Until all are connected and the daemon has taken them in (its count of descriptors
        // has reached them, or stays where it is: others of earlier tests may still be closing).
        const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(20));
        while (holders.opened() < static_cast<long>(held) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(static_cast<long>(held), holders.opened()) << "the silent connections did not all come up";
        for (std::size_t last = 0, now = daemonDescriptors();
             now < idle + present && now != last && std::chrono::steady_clock::now() < deadline;
             last = now, now = daemonDescriptors())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t descriptors = daemonDescriptors() - std::min(idle, daemonDescriptors());
        const long addedKiB = residentKiB() - idleKiB;
        const long reopenedBefore = holders.reopened();
        const auto started = std::chrono::steady_clock::now();
        std::string times;
        for (int i = 0; i < row.tries; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(std::vector<std::string>{"helper protocol version 1"},
                      probe(newcomer, programs().kolvanectl, {"version"}));
            times += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        }
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(
            "%d accounts holding %zu silent connections (the daemon: %zu more descriptors, %ld KiB more "
            "resident; %ld reopened in %.1f s): newcomer answered in%s ms\n",
            row.accounts, held, descriptors, addedKiB, holders.reopened() - reopenedBefore, seconds,
            times.c_str());
    }
}

// Eight connections of one user (its limit), each with a megabyte of empty operations or of
// empty strings: refused by the decoder long before their memory counts, and given back.
TEST(Admission, HostileBatchesDoNotHoldMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the daemon's resident "
                    "memory says nothing here";
#endif
    const std::string head =
        "{\"method\":\"" + std::string(HelperIDs::machService) + ".Run\",\"parameters\":{\"batch\":[";
    const std::size_t room = Varlink::kMaxMessageBytes - head.size() - 8;
    // `item` repeated, each copy after a comma, as often as fits in `room`.
    const auto repeated = [&](const std::string& item) {
        std::string items;
        while (items.size() + item.size() + 1 < room) items += "," + item;
        return items;
    };
    const std::vector<std::pair<std::string, std::string>> floods = {
        {"/run/admission-empty-operations", head + "[]" + repeated("[]") + "]}}"},
        {"/run/admission-empty-strings", head + "[\"\"" + repeated("\"\"") + "]]}}"},
    };
    for (const auto& [path, text] : floods) {
        ASSERT_LE(text.size(), Varlink::kMaxMessageBytes);
        std::ofstream(path) << text;
        ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    }
    // Measured from a daemon that has served one client already (OpenSSL set up), peak from here.
    ASSERT_EQ(std::vector<std::string>{Varlink::encodeVersionReply("1")},
              probe("alice", programs().probeSigned, {"send:" + version(), "read"}));
    std::ofstream("/proc/" + std::to_string(daemonPid) + "/clear_refs") << "5";
    const long before = residentKiB();
    std::vector<std::future<std::vector<std::string>>> clients;
    for (std::size_t i = 0; i < 8; ++i) {
        clients.push_back(std::async(std::launch::async, [&, i] {
            return probe("alice", programs().probeSigned,
                         {"send:" + version(), "read", "sendfile:" + floods[i % 2].first, "read"});
        }));
    }
    for (auto& client : clients) {
        EXPECT_EQ((std::vector<std::string>{Varlink::encodeVersionReply("1"), "EOF"}), client.get());
    }
    const long peak = daemonKiB("status", "VmHWM");
    // The last threads may still be ending; the kernel's counts also lag a little.
    long after = residentKiB();
    for (const auto deadline = std::chrono::steady_clock::now() + TestTime::scaled(std::chrono::seconds(2));
         after >= before + kHostileAfterKiB && std::chrono::steady_clock::now() < deadline;
         after = residentKiB())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("daemon Rss before %ld KiB, peak %ld KiB, after %ld KiB\n", before, peak, after);
    EXPECT_LT(peak, before + kHostilePeakKiB);
    EXPECT_LT(after, before + kHostileAfterKiB);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Daemon);
    return RUN_ALL_TESTS();
}
