// Admission end to end: the real daemon, run as root in the sandbox, and probe clients of
// the test users, signed in various ways. Nothing a refused client asks for may happen.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "Platform/Fd.h"
#include "Programs.h"
#include "TestTime.h"
#include "Transport/Varlink.h"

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
};
const Programs& programs() {
    static const Programs copies;
    return copies;
}
// A user with a record but an empty home directory, added to the sandbox's user database.
constexpr uid_t kNoHomeUid = 61003;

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

pid_t spawn(const std::vector<std::string>& argv, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::system_error(err, std::generic_category(), "spawn " + argv[0]);
    return pid;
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
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Platform::Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const pid_t pid = spawn(argv, writeEnd.get());
    writeEnd.reset();
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) != 0;) {
        if (n > 0)
            output.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "probe failed\n";
    return lines(output);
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

// The daemon for the whole suite, started by hand (it creates its own socket).
class Daemon : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(nullptr, std::getenv("KOLVANE_SANDBOX")) << "run me through tests/sandbox/sandbox.sh";
        addUserWithoutHome();
        pid_ = spawn({programs().daemon}, -1);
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
        std::ofstream(extended) << copy.str() << "nohome:x:" << kNoHomeUid << ":" << kNoHomeUid
                                << ":No Home::/bin/sh\n";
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
    const std::vector<Row> rows = {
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
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.seen, probe(row.user, row.program, row.actions));
        EXPECT_TRUE(fs::exists(source));
        EXPECT_FALSE(fs::exists(target));
    }
    // The very request every refused client sent, from the signed client: it runs.
    EXPECT_EQ((std::vector<std::string>{Varlink::encodeVersionReply("1"), ran(true)}),
              probe("alice", signedProbe, {"send:" + version(), "read", move, "read"}));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(target));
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

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Daemon);
    return RUN_ALL_TESTS();
}
