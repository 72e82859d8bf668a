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

// Runs `command` (argv[0] is the program's path) with standard output and error captured.
Outcome spawn(const std::vector<std::string>& command) {
    char pattern[] = "/tmp/kolvanectl-test.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    Outcome outcome;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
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

Outcome kolvanectl(const std::vector<std::string>& args) {
    std::vector<std::string> command{KOLVANECTL_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return spawn(command);
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    return text;
}

TEST(Kolvanectl, UsageErrorsExitWithTwo) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{}, "missing command"},
        {{"--socket=/x"}, "missing command"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"run"}, "run needs at least one operation"},
        {{"run", "move", "/a/A.app"}, "'move' needs SRC and DST"},
        {{"run", "chown"}, "'chown' needs a PATH"},
        {{"run", "touch", "/A.app", "delete", "/A.app"}, "unknown operation 'delete'"},
        {{"run", "Move", "/a/A.app", "/b/A.app"}, "unknown operation 'Move'"},
        {{"run", "--user", "alice", "touch", "/A.app"}, "--user only goes with --dry-run"},
        {{"run", "--frob", "touch", "/A.app"}, "unknown option '--frob'"},
        {{"run", "-x", "touch", "/A.app"}, "unknown option '-x'"},
        {{"run", "--dry-run=yes", "touch", "/A.app"}, "option '--dry-run' takes no value"},
        {{"--socket"}, "option '--socket' needs a value"},
        {{"run", "-n", "-u"}, "option '-u' needs a value"},
        {{"version", "touch", "/A.app"}, "version takes no operations"},
        {{"version", "--dry-run"}, "--dry-run and --user go with run"},
        {{"run", "touch", "/caf\xE9.app"},
         "path is not valid UTF-8"},  // Latin-1, would arrive as another name
        // "--" ends the options: what follows is the command and its operations.
        {{"--", "run", "--dry-run", "touch", "/A.app"}, "unknown operation '--dry-run'"},
        {{"run", "--dry-run", "--user=kolvane-nosuch-user", "touch", "/A.app"},
         "no such user 'kolvane-nosuch-user'"},
    };
    for (const Row& row : rows) {
        const Outcome outcome = kolvanectl(row.args);
        EXPECT_EQ(2, outcome.status) << joined(row.args);
        EXPECT_NE(std::string::npos, outcome.err.find("kolvanectl: " + row.message))
            << joined(row.args) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find("Try 'kolvanectl --help'."))
            << joined(row.args) << outcome.err;
        EXPECT_EQ("", outcome.out) << joined(row.args);
    }
}

TEST(Kolvanectl, HelpAndVersionPrintAndExit) {
    const Outcome help = kolvanectl({"--help"});
    EXPECT_EQ(0, help.status);
    for (const char* needle :
         {"usage: kolvanectl", "move SRC DST", "--dry-run", "--socket=PATH", "  3  no connection"}) {
        EXPECT_NE(std::string::npos, help.out.find(needle)) << needle;
    }
    // Its own version and the protocol it speaks, without asking any helper: the socket
    // named does not exist, and the options after it are never looked at.
    const std::string version = "kolvanectl " KOLVANE_PROJECT_VERSION;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-V"}, {"--version"}, {"--socket=/nonexistent/helper.sock", "run", "--version", "--frob"}}) {
        const Outcome outcome = kolvanectl(args);
        EXPECT_EQ(0, outcome.status) << joined(args) << outcome.err;
        EXPECT_EQ(0u, outcome.out.find(version)) << outcome.out;
        EXPECT_NE(std::string::npos,
                  outcome.out.find("\nprotocol " + std::string(HelperShared::HelperIDs::version) + " (" +
                                   std::string(HelperShared::HelperIDs::machService) + ")\n"))
            << outcome.out;
        EXPECT_EQ("", outcome.err);
    }
}

// kolvanectl with the given arguments, run in the sandbox (users alice and bob, their homes
// and temporary folders, an empty /Applications) after the shell commands `setup`, as root or,
// with `as` set, as that user.
Outcome kolvanectlInSandbox(const std::string& setup, const std::vector<std::string>& args,
                            const std::string& as = "") {
    // The user runs a copy in the sandbox's /run, which they can reach wherever the build tree lies.
    const std::string copy = "install -m 0755 \"$0\" /run/kolvanectl\n";
    std::vector<std::string> command{KOLVANE_SANDBOX, "/bin/sh", "-ec", copy + setup + "\nexec \"$@\"",
                                     KOLVANECTL_PATH};
    if (!as.empty()) command.insert(command.end(), {KOLVANE_AS_USER, as});
    command.push_back("/run/kolvanectl");
    command.insert(command.end(), args.begin(), args.end());
    return spawn(command);
}

TEST(Kolvanectl, DryRunAnswersAsTheHelpersPolicyWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the sandbox is a private mount namespace";
    const std::string setup =
        "install -d -o alice -g alice /home/alice/Downloads /home/alice/Downloads/New.app "
        "\"/var/folders/xy/T/It's.app\"\n"
        "install -d -o bob -g bob /var/folders/zz/T/Bob.app\n"
        "mkdir /Applications/Taken.app\n"
        "ln -s /home/alice/Downloads/New.app /home/alice/Link.app";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows = {
        // The road of one request: every line printed, nothing sent (there is no helper).
        {{"run", "--dry-run", "--user=alice", "move", "/var/folders/xy/T/It's.app", "/Applications/It's.app",
          "chown", "/Applications/It's.app", "touch", "/Applications/It's.app"},
         0,
         "/bin/mv '/var/folders/xy/T/It'\\''s.app' '/Applications/It'\\''s.app'\n"
         "/usr/sbin/chown -R 'alice' '/Applications/It'\\''s.app'\n"
         "/usr/bin/touch '/Applications/It'\\''s.app'\n",
         ""},
        // A numeric uid names the same user.
        {{"run", "-n", "-u", "61001", "touch", "/Applications/Taken.app"},
         0,
         "/usr/bin/touch '/Applications/Taken.app'\n",
         ""},
        // Refusals come from the real file system, and the first one stops the batch before
        // any line is printed.
        {{"run", "-n", "-u", "alice", "touch", "/Applications/Taken.app", "move",
          "/home/alice/Downloads/New.app", "/Applications/Taken.app"},
         1,
         "",
         "目标已存在：/Applications/Taken.app\n"},
        {{"run", "-n", "-u", "alice", "move", "/home/alice/Link.app", "/Applications/Link.app"},
         1,
         "",
         "不挪符号链接：/home/alice/Link.app\n"},
        {{"run", "-n", "-u", "alice", "move", "/var/folders/zz/T/Bob.app", "/Applications/Bob.app"},
         1,
         "",
         "位置不在允许范围：/var/folders/zz/T/Bob.app → /Applications/Bob.app\n"},
        {{"run", "-n", "-u", "bob", "move", "/var/folders/zz/T/Bob.app", "/Applications/Bob.app"},
         0,
         "/bin/mv '/var/folders/zz/T/Bob.app' '/Applications/Bob.app'\n",
         ""},
        {{"run", "-n", "-u", "alice", "touch", "relative.app"}, 1, "", "位置不在允许范围：relative.app\n"},
        {{"run", "-n", "-u", "alice", "move", "/home/alice/Downloads/New", "/Applications/New"},
         1,
         "",
         "只能挪 .app：/home/alice/Downloads/New → /Applications/New\n"},
        // Users the helper does not serve.
        {{"run", "-n", "-u", "root", "touch", "/Applications/Taken.app"},
         1,
         "",
         "kolvanectl: the helper serves no requests of root; name a user with --user\n"},
        {{"run", "-n", "touch", "/Applications/Taken.app"},
         1,
         "",
         "kolvanectl: the helper serves no requests of root; name a user with --user\n"},
    };
    for (const Row& row : rows) {
        const Outcome outcome = kolvanectlInSandbox(setup, row.args);
        EXPECT_EQ(row.status, outcome.status) << joined(row.args) << outcome.err;
        EXPECT_EQ(row.out, outcome.out) << joined(row.args);
        EXPECT_EQ(row.err, outcome.err) << joined(row.args);
    }
    // Without --user, the caller's own policy; a path that looks like an option is still a
    // path once operations begin.
    const Outcome mine = kolvanectlInSandbox(
        setup, {"run", "--dry-run", "chown", "/home/alice/Downloads/New.app", "touch", "--help"}, "alice");
    EXPECT_EQ(1, mine.status);
    EXPECT_EQ("位置不在允许范围：--help\n", mine.err);
    const Outcome own =
        kolvanectlInSandbox(setup, {"run", "-n", "chown", "/home/alice/Downloads/New.app"}, "alice");
    EXPECT_EQ(0, own.status) << own.err;
    EXPECT_EQ("/usr/sbin/chown -R 'alice' '/home/alice/Downloads/New.app'\n", own.out);
    const Outcome unknown =
        kolvanectlInSandbox(setup, {"run", "-n", "touch", "/Applications/Taken.app"}, "61009");
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("kolvanectl: uid 61009 has no user record; the helper serves no such caller\n", unknown.err);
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
    const Outcome version = kolvanectl({"--socket=" + helper.path(), "version"});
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
