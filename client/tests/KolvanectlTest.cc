// kolvanectl as a user runs it: arguments, dry runs, output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "FakeHelper.h"
#include "HelperShared/HelperIDs.h"

extern char** environ;

namespace {

using KolvaneClientTest::FakeHelper;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Outcome kolvanectl(const std::vector<std::string>& args) {
    char pattern[] = "/tmp/kolvanectl-test.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(KOLVANECTL_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    Outcome outcome;
    if (posix_spawn(&pid, KOLVANECTL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = slurp(dir + "/out");
    outcome.err = slurp(dir + "/err");
    std::filesystem::remove_all(dir);
    return outcome;
}

TEST(Kolvanectl, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"frobnicate"},
        {"run"},
        {"run", "move", "/a/A.app"},
        {"run", "chown"},
        {"run", "touch", "/A.app", "delete", "/A.app"},
        {"run", "Move", "/a/A.app", "/b/A.app"},
        {"run", "--user", "alice", "touch", "/A.app"},
        {"run", "--frob", "touch", "/A.app"},
        {"--socket"},
        {"version", "touch", "/A.app"},
        {"version", "--dry-run"},
        {"run", "touch", "/caf\xE9.app"},  // Latin-1, would arrive as another name
    };
    for (const auto& args : rows) {
        const Outcome outcome = kolvanectl(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(2, outcome.status) << joined;
        EXPECT_NE(std::string::npos, outcome.err.find("Try 'kolvanectl --help'.")) << joined << outcome.err;
        EXPECT_EQ("", outcome.out) << joined;
    }
}

TEST(Kolvanectl, HelpDocumentsTheExitStatus) {
    const Outcome outcome = kolvanectl({"--help"});
    EXPECT_EQ(0, outcome.status);
    for (const char* needle : {"usage: kolvanectl", "move SRC DST", "--dry-run", "  3  no connection"}) {
        EXPECT_NE(std::string::npos, outcome.out.find(needle)) << needle;
    }
}

TEST(Kolvanectl, DryRunPrintsShellLinesAndSendsNothing) {
    // The socket does not exist: a dry run that tried to connect would fail with status 3.
    const Outcome outcome =
        kolvanectl({"--socket", "/nonexistent/helper.sock", "run", "--dry-run", "--user", "o'brien", "move",
                    "/Users/u/Downloads/It's.app", "/Applications/It's.app", "chown",
                    "/Applications/It's.app", "touch", "/Applications/It's.app"});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    EXPECT_EQ(
        "/bin/mv '/Users/u/Downloads/It'\\''s.app' '/Applications/It'\\''s.app'\n"
        "/usr/sbin/chown -R 'o'\\''brien' '/Applications/It'\\''s.app'\n"
        "/usr/bin/touch '/Applications/It'\\''s.app'\n",
        outcome.out);
    // Without --user, chown names the caller.
    const Outcome mine = kolvanectl({"run", "--dry-run", "chown", "/Applications/A.app"});
    EXPECT_EQ(0, mine.status);
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(nullptr, me);
    EXPECT_EQ("/usr/sbin/chown -R '" + std::string(me->pw_name) + "' '/Applications/A.app'\n", mine.out);
    // A path that looks like an option is still a path once operations begin.
    const Outcome dashed = kolvanectl({"run", "--dry-run", "--user", "u", "touch", "--help"});
    EXPECT_EQ(0, dashed.status);
    EXPECT_EQ("/usr/bin/touch '--help'\n", dashed.out);
}

TEST(Kolvanectl, ExitStatusFollowsTheHelpersAnswer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    // Each run asks for the version first (the helper executes only batches sent after it
    // has verified the client).
    const auto version1 = FakeHelper::reply(R"({"parameters":{"version":"1"}})");
    FakeHelper helper({
        version1,
        FakeHelper::reply(R"({"parameters":{"success":true}})"),
        version1,
        FakeHelper::reply(R"({"parameters":{"success":false,"message":"位置不在允许范围：/etc/A.app"}})"),
        version1,
        FakeHelper::reply(R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})"),
        version1,
    });
    const Outcome ok = kolvanectl({"--socket", helper.path(), "run", "move", "/a/A.app",
                                   "/Applications/A.app", "touch", "/Applications/A.app"});
    EXPECT_EQ(0, ok.status);
    EXPECT_EQ("success\n", ok.out);
    const Outcome refused = kolvanectl({"run", "--socket", helper.path(), "touch", "/etc/A.app"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("位置不在允许范围：/etc/A.app\n", refused.err);
    const Outcome denied = kolvanectl({"--socket", helper.path(), "run", "touch", "/etc/A.app"});
    EXPECT_EQ(3, denied.status);
    EXPECT_EQ("kolvanectl: helper refused the request: org.varlink.service.PermissionDenied\n", denied.err);
    const Outcome version = kolvanectl({"--socket", helper.path(), "version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("1\n", version.out);

    const auto requests = helper.requests();
    ASSERT_EQ(7u, requests.size());
    const Varlink::Decoded first = Varlink::decodeCall(requests[1], HelperShared::HelperIDs::machService);
    ASSERT_TRUE(std::holds_alternative<Varlink::Call>(first)) << requests[1];
    EXPECT_EQ((HelperShared::KolvaneHelperProtocol::Batch{{"move", "/a/A.app", "/Applications/A.app"},
                                                          {"touch", "/Applications/A.app"}}),
              std::get<Varlink::Call>(first).batch);

    const Outcome absent = kolvanectl({"--socket", "/nonexistent/helper.sock", "version"});
    EXPECT_EQ(3, absent.status);
    EXPECT_EQ("kolvanectl: cannot connect to helper at /nonexistent/helper.sock: No such file or directory\n",
              absent.err);
}

}  // namespace
