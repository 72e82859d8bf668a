// kolvanectl as a user runs it: arguments, dry runs, output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "BatchOutcome.h"
#include "FakeHelper.h"
#include "ForEveryone.h"
#include "HelperShared/HelperIDs.h"
#include "Quoting.h"
#include "Refusals.h"

// Starts kolvanectl as a child process with a chosen argument list and compares its exit status,
// standard output and standard error with what a user should see. The small runners put the
// program, and where needed a user switch or a sandbox, in front of the arguments; spawn does the
// rest and hands back an Outcome. Tests of a real run script a FakeHelper and read back the
// requests it recorded. Its replies are used up in order, so the runs must follow the script. The
// last test starts no process and reads the documentation from the source tree.
extern char** environ;

namespace {

using KolvaneClientTest::FakeHelper;

// The status stays -1 when the program could not be started, which matches none of the exit codes
// expected below.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file, so a missing
// file shows up later as a failed comparison or search.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `command` (argv[0] is the program's path) with standard output and error captured,
// in `cwd` when given; standard output into `output` instead when given.
Outcome spawn(const std::vector<std::string>& command, const std::string& cwd = "",
              const std::string& output = "") {
    char pattern[] = "/tmp/kolvanectl-test.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output.empty() ? dir + "/out" : output;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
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

// Runs the program from the build tree under the test's own uid. ExitStatusFollowsTheHelpersAnswer
// relies on this to be root when it checks what root is told.
Outcome kolvanectl(const std::vector<std::string>& args) {
    std::vector<std::string> command{KOLVANECTL_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return spawn(command);
}

// kolvanectl run as `user` (a name with a record): the helper serves no root, so kolvanectl
// says so before it connects.
Outcome kolvanectlAs(const std::string& user, const std::vector<std::string>& args,
                     const std::string& cwd = "", const std::string& output = "") {
    std::vector<std::string> command{KOLVANE_AS_USER, user, KolvaneClientTest::kolvanectlForEveryone()};
    command.insert(command.end(), args.begin(), args.end());
    return spawn(command, cwd, output);
}

// Labels a failed check with its arguments. Nothing is quoted, so an argument with a space in it
// looks like two.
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
        // Several bundles go into a folder, as with mv.
        {{"run", "move", "/a/A1.app", "/a/A2.app", "/nonexistent-folder/"},
         "moving several bundles needs a folder to move them into: /nonexistent-folder is not one"},
        {{"run", "move", "/a/A1.app", "/a/A2.app", "/a/B.app"},
         "moving several bundles needs a folder to move them into: /a/B.app is not one"},
        // A name is quoted as the shell would read it back, and the message stays one line.
        {{"run", "frob\nx"}, "unknown operation 'frob'$'\\n''x' (expected move, chown or touch)\nTry"},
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

// Names in messages as ls and mv write them: as they are when a shell reads them back
// unchanged, else quoted, control characters escaped; a message stays one line.
TEST(Kolvanectl, NamesAreQuotedAsTheShellReadsThem) {
    struct Row {
        std::string name;
        std::string quoted;
    };
    const std::vector<Row> rows = {
        {"/Applications/New.app", "/Applications/New.app"},
        {"/home/u/\xE6\x96\xB0.app", "/home/u/\xE6\x96\xB0.app"},  // UTF-8 is a shell's letter
        {"/home/u/My App.app", "'/home/u/My App.app'"},
        {"/home/u/a\nb.app", "'/home/u/a'$'\\n''b.app'"},
        {"/home/u/it's.app", "'/home/u/it'\\''s.app'"},
        {"/home/u/\x01$x.app", "'/home/u/'$'\\001''$x.app'"},
        {"~u/A.app", "'~u/A.app'"},
        {"", "''"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.quoted, Kolvanectl::shellQuoted(row.name)) << row.name;
    EXPECT_EQ("unknown operation 'a'$'\\n''b'", Kolvanectl::oneLine("unknown operation 'a\nb'", {"a\nb"}));
    // The longer of two names that begin alike is matched first; a control character that no
    // name holds is a '?'.
    EXPECT_EQ("mv '/a/b c.app' -> '/a/b c.app/d e.app': x?y",
              Kolvanectl::oneLine("mv /a/b c.app -> /a/b c.app/d e.app: x\ty",
                                  {"/a/b c.app", "/a/b c.app/d e.app"}));
}

// A name the helper's message holds, with a newline in it: each message stays one line of
// "kolvanectl: ...", the name quoted as the shell reads it back.
TEST(Kolvanectl, AHelpersMessageWithANewlineInANameStaysOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    FakeHelper helper(
        {FakeHelper::reply(R"({"parameters":{"version":"1"}})"),
         FakeHelper::reply(
             R"({"parameters":{"success":false,"message":"位置不在允许范围：/etc/a\nb.app"}})")});
    const Outcome refused =
        kolvanectlAs("nobody", {"--socket", helper.path(), "run", "touch", "/etc/a\nb.app"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ(0u, refused.err.find("kolvanectl: 位置不在允许范围：'/etc/a'$'\\n''b.app'\n")) << refused.err;
    std::istringstream lines(refused.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(0u, line.find("kolvanectl: ")) << line;
}

// A write error is an error (status 1), as with the system's own tools.
TEST(Kolvanectl, AWriteErrorOnStandardOutputFails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    FakeHelper helper({FakeHelper::reply(R"({"parameters":{"version":"1"}})")});
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--version"}, {"--socket=" + helper.path(), "version"}}) {
        const Outcome outcome = kolvanectlAs("nobody", args, "", "/dev/full");
        EXPECT_EQ(1, outcome.status) << joined(args) << outcome.err;
        EXPECT_EQ("kolvanectl: write error: No space left on device\n", outcome.err) << joined(args);
    }
}

TEST(Kolvanectl, HelpAndVersionPrintAndExit) {
    const Outcome help = kolvanectl({"--help"});
    EXPECT_EQ(0, help.status);
    // Looks for fragments instead of the whole text, so the help can be reworded as long as these
    // remain.
    for (const char* needle :
         {"usage: kolvanectl", "move SRC DST", "--dry-run", "--socket=PATH", "  3  no connection"}) {
        EXPECT_NE(std::string::npos, help.out.find(needle)) << needle;
    }
    // Its own version and the protocol it speaks, without asking any helper: the socket
    // named does not exist, and the options after it are never looked at.
    const std::string version = "kolvanectl " KOLVANE_PROJECT_VERSION;
    // In the third row --frob would be a usage error with status 2 if parsing went on after
    // --version, and connecting to the missing socket would end with status 3. Status 0 rules out
    // both.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-V"}, {"--version"}, {"--socket=/nonexistent/helper.sock", "run", "--version", "--frob"}}) {
        const Outcome outcome = kolvanectl(args);
        EXPECT_EQ(0, outcome.status) << joined(args) << outcome.err;
        // Position 0 means that the output begins with the program's name and version, not just
        // that it holds them somewhere.
        EXPECT_EQ(0u, outcome.out.find(version)) << outcome.out;
        // The newlines on both sides pin the whole line, so extra words before or after the
        // protocol number and service name fail the check.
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
    // After the script, sh takes the first argument as $0, here the built program to install, and
    // the rest as "$@", the command to run. With -e a plain setup command that fails ends the
    // script before kolvanectl starts. The exec makes the shell's exit status that of kolvanectl,
    // and a `cd` at the end of `setup` decides its working directory.
    std::vector<std::string> command{KOLVANE_SANDBOX, "/bin/sh", "-ec", copy + setup + "\nexec \"$@\"",
                                     KOLVANECTL_PATH};
    // The user switch goes after the shell script, so the setup still runs as root and only
    // kolvanectl runs as `as`.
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
        "ln -s /home/alice/Downloads/New.app /home/alice/Link.app\n"
        "ln -s Downloads /home/alice/dl && chown -h alice /home/alice/dl\n"
        "install -d -o alice -g alice /home/alice/Downloads/Sub /home/alice/Downloads/Sub/In.app\n"
        "ln -s /home/alice/Downloads /home/alice/rootdl\n"
        "install -d -o alice -g alice /run/disk /run/disk/Downloads /run/disk/Downloads/Disk.app\n"
        "ln -s /run/disk/Downloads /home/alice/ddl && chown -h alice /home/alice/ddl\n"
        "install -d -o alice -g alice /home/alice/small /home/alice/Downloads/Big.app\n"
        "mount -t tmpfs -o size=16m,mode=0755 kolvane-small /home/alice/small && chown alice "
        "/home/alice/small\n"
        "head -c 20971520 /dev/zero >/home/alice/Downloads/Big.app/blob\n"
        "mkfifo /home/alice/Pipe.app && chown alice /home/alice/Pipe.app\n"
        "cd /home/alice/Downloads";
    const std::string alicesRoot = "your home (/home/alice) or your own folders in /var/folders\n";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows = {
        // The road of one request: every line printed, nothing sent (there is no helper); the
        // chown line says that the group is set too.
        {{"run", "--dry-run", "--user=alice", "move", "/var/folders/xy/T/It's.app", "/Applications/It's.app",
          "chown", "/Applications/It's.app", "touch", "/Applications/It's.app"},
         0,
         "/bin/mv '/var/folders/xy/T/It'\\''s.app' '/Applications/It'\\''s.app'\n"
         "/usr/sbin/chown -R 'alice' '/Applications/It'\\''s.app'  # the helper also sets the group: alice\n"
         "/usr/bin/touch '/Applications/It'\\''s.app'\n",
         ""},
        // A numeric uid names the same user; a relative path is taken from the working
        // directory, and a folder as destination means into it.
        {{"run", "-n", "-u", "61001", "touch", "/Applications/Taken.app"},
         0,
         "/usr/bin/touch '/Applications/Taken.app'\n",
         ""},
        {{"run", "-n", "-u", "alice", "move", "New.app/", "/Applications/"},
         0,
         "/bin/mv '/home/alice/Downloads/New.app' '/Applications/New.app'\n",
         ""},
        // Refusals come from the real file system, and the first one stops the batch before
        // any line is printed.
        {{"run", "-n", "-u", "alice", "touch", "/Applications/Taken.app", "move",
          "/home/alice/Downloads/New.app", "/Applications/Taken.app"},
         1,
         "",
         "kolvanectl: 目标已存在：/Applications/Taken.app\n"
         "kolvanectl: /Applications/Taken.app already exists: the helper never replaces anything; remove it "
         "or "
         "choose another name\n"},
        {{"run", "-n", "-u", "alice", "move", "/home/alice/Link.app", "/Applications/Link.app"},
         1,
         "",
         "kolvanectl: 不挪符号链接：/home/alice/Link.app\n"
         "kolvanectl: /home/alice/Link.app is a symbolic link: the helper does not act on links; name the "
         "bundle "
         "itself\n"},
        {{"run", "-n", "-u", "alice", "move", "/var/folders/zz/T/Bob.app", "/Applications/Bob.app"},
         1,
         "",
         "kolvanectl: 位置不在允许范围：/var/folders/zz/T/Bob.app → /Applications/Bob.app\n"
         "kolvanectl: the folder /var/folders/zz/T of /var/folders/zz/T/Bob.app is not yours: in your home "
         "and in /var/folders the helper serves only folders you own\n"},
        {{"run", "-n", "-u", "bob", "move", "/var/folders/zz/T/Bob.app", "/Applications/Bob.app"},
         0,
         "/bin/mv '/var/folders/zz/T/Bob.app' '/Applications/Bob.app'\n",
         ""},
        {{"run", "-n", "-u", "alice", "move", "/home/alice/Downloads/New", "/Applications/New"},
         1,
         "",
         "kolvanectl: 只能挪 .app：/home/alice/Downloads/New → /Applications/New\n"
         "kolvanectl: /home/alice/Downloads/New does not end in .app: the helper moves only application "
         "bundles\n"},
        // What execution would find: where the batch would fail, after the lines that would run.
        {{"run", "-n", "-u", "alice", "move", "/home/alice/Downloads/Nope.app", "/Applications/Nope.app"},
         1,
         "",
         "kolvanectl: operation 1 of 1 (move) would fail: /home/alice/Downloads/Nope.app does not exist; "
         "nothing "
         "would run\n"},
        {{"run", "-n", "-u", "alice", "move", "/home/alice/Pipe.app", "/Applications/Pipe.app"},
         1,
         "",
         "kolvanectl: operation 1 of 1 (move) would fail: /home/alice/Pipe.app is neither a folder nor a "
         "file (a "
         "device, FIFO or socket cannot be moved); nothing would run\n"},
        {{"run", "-n", "-u", "alice", "move", "New.app", "/Applications/A.app", "move",
          "/var/folders/xy/T/It's.app", "/Applications/A.app"},
         1,
         "/bin/mv '/home/alice/Downloads/New.app' '/Applications/A.app'\n",
         "kolvanectl: operation 2 of 2 (move) would fail: /Applications/A.app would exist by then (an "
         "earlier operation puts it there); 1 (move) would be done\n"},
        {{"run", "-n", "-u", "alice", "move", "New.app", "/Applications/A.app", "chown", "New.app"},
         1,
         "/bin/mv '/home/alice/Downloads/New.app' '/Applications/A.app'\n",
         "kolvanectl: operation 2 of 2 (chown) would fail: /home/alice/Downloads/New.app does not exist (an "
         "earlier operation moves it away); 1 (move) would be done\n"},
        {{"run", "-n", "-u", "alice", "touch", "/Applications/Nope.app", "move", "New.app", "/Applications/",
          "chown", "/Applications/New.app"},
         1,
         "",
         "kolvanectl: operation 1 of 3 (touch) would fail: /Applications/Nope.app does not exist; 2 (move) "
         "and 3 (chown) would not run\n"},
        // A bundle that cannot fit, as the helper would refuse it before copying.
        {{"run", "-n", "-u", "alice", "move", "Big.app", "/home/alice/small/"},
         1,
         "",
         "kolvanectl: operation 1 of 1 (move) would fail: Big.app takes 20.0 MiB and the destination has "
         "16.0 MiB free for ordinary users, of which 1.6 MiB stay free (No space left on device); nothing "
         "would run\n"},
        // A destination folder that is not there: the English line says so.
        {{"run", "-n", "-u", "alice", "move", "New.app", "/Applications/Missing/"},
         1,
         "",
         "kolvanectl: 只能挪 .app：/home/alice/Downloads/New.app → /Applications/Missing\n"
         "kolvanectl: there is no folder /Applications/Missing to move into, and as the bundle's new name "
         "/Applications/Missing does not end in .app: make the folder first, or name the bundle with .app\n"},
        // Links in the folders of a path: the user's own is followed, and said; another's is
        // named, with the path to type (the helper opens no path through a link).
        {{"run", "-n", "-u", "alice", "move", "/home/alice/dl/New.app", "/Applications/"},
         0,
         "/bin/mv '/home/alice/Downloads/New.app' '/Applications/New.app'\n",
         "kolvanectl: /home/alice/dl is a symbolic link and the helper follows none: sending "
         "/home/alice/Downloads/New.app\n"},
        {{"run", "-n", "-u", "alice", "move", "/home/alice/rootdl/Sub/In.app", "/Applications/In.app"},
         1,
         "",
         "kolvanectl: operation 1 of 1 (move) would fail: /home/alice/rootdl in the path of "
         "/home/alice/rootdl/Sub/In.app is a symbolic link that is not yours, and the helper follows no "
         "links: "
         "type /home/alice/Downloads/Sub/In.app instead; nothing would run\n"},
        // A link of alice's own to a folder on another disk: followed, and the real path is
        // outside the places, with what to do.
        {{"run", "-n", "-u", "alice", "move", "/home/alice/ddl/Disk.app", "/Applications/"},
         1,
         "",
         "kolvanectl: /home/alice/ddl is a symbolic link and the helper follows none: sending "
         "/run/disk/Downloads/Disk.app\n"
         "kolvanectl: 位置不在允许范围：/run/disk/Downloads/Disk.app → /Applications/Disk.app\n"
         "kolvanectl: /run/disk/Downloads/Disk.app is not in a place the helper serves: /Applications, your "
         "home (/home/alice) or your own folders in /var/folders; a bundle of yours there goes through your "
         "home: move it there first (mv) and name it there\n"},
        {{"run", "-n", "-u", "alice", "move", "/home/alice/rootdl/New.app", "/Applications/New.app"},
         1,
         "",
         "kolvanectl: 位置不在允许范围：/home/alice/rootdl/New.app → /Applications/New.app\n"
         "kolvanectl: the folder /home/alice/rootdl of /home/alice/rootdl/New.app is a symbolic link that is "
         "not yours, and the helper follows no links: name the real folder\n"},
        {{"run", "-n", "-u", "alice", "move", "New.app", "/Applications/Tools/New.app"},
         1,
         "",
         "kolvanectl: operation 1 of 1 (move) would fail: the folder /Applications/Tools does not exist; "
         "nothing "
         "would run\n"},
        {{"run", "-n", "-u", "alice", "touch", "/Applications/Gone.app"},
         1,
         "",
         "kolvanectl: operation 1 of 1 (touch) would fail: /Applications/Gone.app does not exist; nothing "
         "would "
         "run\n"},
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
    EXPECT_EQ(
        "kolvanectl: 位置不在允许范围：/home/alice/Downloads/--help\n"
        "kolvanectl: /home/alice/Downloads/--help is not an application bundle (its name does not end in "
        ".app): the helper hands over and touches only bundles\n",
        mine.err);
    const Outcome own =
        kolvanectlInSandbox(setup, {"run", "-n", "chown", "/home/alice/Downloads/New.app"}, "alice");
    EXPECT_EQ(0, own.status) << own.err;
    EXPECT_EQ(
        "/usr/sbin/chown -R 'alice' '/home/alice/Downloads/New.app'  # the helper also sets the group: "
        "alice\n",
        own.out);
    // No user record: the same words whether a dry run or a run, which says so before connecting.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"run", "-n", "touch", "/Applications/Taken.app"},
                                               {"run", "touch", "/Applications/Taken.app"}}) {
        const Outcome unknown = kolvanectlInSandbox(setup, args, "61009");
        EXPECT_EQ(1, unknown.status) << joined(args);
        EXPECT_EQ("kolvanectl: uid 61009 has no user record; the helper serves no such caller\n", unknown.err)
            << joined(args);
    }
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
        version1,
        FakeHelper::reply(R"({"parameters":{"success":true}})"),
        version1,
        FakeHelper::closeConnection(),
    });
    const Outcome ok = kolvanectlAs("nobody", {"--socket", helper.path(), "run", "move", "/a/A.app",
                                               "/Applications/A.app", "touch", "/Applications/A.app"});
    EXPECT_EQ(0, ok.status) << ok.err;
    EXPECT_EQ("success\n", ok.out);
    const Outcome refused = kolvanectlAs("nobody", {"run", "--socket", helper.path(), "touch", "/etc/A.app"});
    EXPECT_EQ(1, refused.status);
    // The temporary area is named only on a machine that has it.
    struct stat folders;
    const bool temporaryArea = ::stat("/var/folders", &folders) == 0;
    EXPECT_EQ(
        "kolvanectl: 位置不在允许范围：/etc/A.app\n"
        "kolvanectl: /etc/A.app is not in a place the helper serves: /Applications" +
            std::string(temporaryArea ? ", your home (/nonexistent) or your own folders in /var/folders"
                                      : " or your home (/nonexistent)") +
            "\n",
        refused.err);
    // A refused signature: what it means and how to look at it.
    const Outcome denied = kolvanectlAs("nobody", {"--socket", helper.path(), "run", "touch", "/etc/A.app"});
    EXPECT_EQ(3, denied.status);
    EXPECT_EQ(
        "kolvanectl: the helper did not accept this program's code signature "
        "(org.varlink.service.PermissionDenied): it serves only programs signed with the maker's identity; "
        "see what this one carries with: kolvane-codesign display " +
            KolvaneClientTest::kolvanectlForEveryone() + "\n",
        denied.err);
    // The version says what the number is; -q prints nothing on success.
    const Outcome version = kolvanectlAs("nobody", {"--socket=" + helper.path(), "version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("helper protocol version 1\n", version.out);
    const Outcome quiet =
        kolvanectlAs("nobody", {"--socket=" + helper.path(), "run", "-q", "touch", "/a/A.app"});
    EXPECT_EQ(0, quiet.status) << quiet.err;
    EXPECT_EQ("", quiet.out + quiet.err);
    // The helper gone after the batch was sent: its outcome is unknown, and where to look.
    const Outcome gone = kolvanectlAs("nobody", {"--socket=" + helper.path(), "run", "move", "/a/A.app",
                                                 "/Applications/A.app", "touch", "/Applications/A.app"});
    EXPECT_EQ(3, gone.status);
    EXPECT_EQ(
        "kolvanectl: helper closed the connection after the batch was sent: its outcome is unknown (it may "
        "have run in part or in whole); look at /a/A.app, /Applications/A.app\n",
        gone.err);

    const auto requests = helper.requests();
    ASSERT_EQ(11u, requests.size());
    const Varlink::Decoded first = Varlink::decodeCall(requests[1], HelperShared::HelperIDs::machService);
    ASSERT_TRUE(std::holds_alternative<Varlink::Call>(first)) << requests[1];
    EXPECT_EQ((HelperShared::KolvaneHelperProtocol::Batch{{"move", "/a/A.app", "/Applications/A.app"},
                                                          {"touch", "/Applications/A.app"}}),
              std::get<Varlink::Call>(first).batch);

    const Outcome absent = kolvanectlAs("nobody", {"--socket", "/nonexistent/helper.sock", "version"});
    EXPECT_EQ(3, absent.status);
    EXPECT_EQ(
        "kolvanectl: cannot connect to helper at /nonexistent/helper.sock: No such file or directory: the "
        "helper's socket is not there (its socket unit is stopped, or the helper is not installed)\n",
        absent.err);
    // Root is told why before anything is sent, in the words of a dry run.
    const Outcome root = kolvanectl({"--socket", helper.path(), "run", "touch", "/Applications/A.app"});
    EXPECT_EQ(1, root.status);
    EXPECT_EQ(0u,
              root.err.find("kolvanectl: the helper serves no requests of root; run kolvanectl as the user"))
        << root.err;
    EXPECT_EQ(11u, helper.requests().size());
}

TEST(Kolvanectl, BatchFailureNamesWhatWasDoneAndWhatDidNotRun) {
    using HelperShared::PrivOp;
    const PrivOp move = PrivOp::move("/a/A.app", "/Applications/A.app");
    const PrivOp touch = PrivOp::touch("/Applications/A.app");
    const PrivOp chown = PrivOp::chown("/Applications/A.app");
    struct Row {
        std::vector<PrivOp> ops;
        std::size_t failed;
        bool dryRun;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {{move, touch, chown},
         0,
         false,
         "operation 1 of 3 (move) failed: X; 2 (touch) and 3 (chown) did not run"},
        {{move, touch, chown},
         2,
         false,
         "operation 3 of 3 (chown) failed: X; 1 (move) and 2 (touch) were done"},
        {{move, touch, touch, touch, touch, touch, chown},
         5,
         true,
         "operation 6 of 7 (touch) would fail: X; 1 to 5 would be done; 7 (chown) would not run"},
        {{touch}, 0, true, "operation 1 of 1 (touch) would fail: X; nothing would run"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, Kolvanectl::batchFailure(row.ops, row.failed, "X", row.dryRun));
}

// A batch that fails part-way says which operation failed, which were done and which did not
// run, as the helper's last reply tells it (the client asks for that reply form even with no bar).
TEST(Kolvanectl, AFailedBatchSaysHowFarItGot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    const auto version1 = FakeHelper::reply(R"({"parameters":{"version":"1"}})");
    const std::string touchFailed = "touch /Applications/Missing.app: No such file or directory";
    FakeHelper helper({
        version1,
        FakeHelper::reply(R"({"parameters":{"success":false,"message":")" + touchFailed + R"(","index":1}})"),
        version1,
        FakeHelper::reply(R"({"parameters":{"success":false,"message":")" + touchFailed + R"(","index":0}})"),
    });
    const std::vector<std::string> batch = {
        "move",  "/a/New.app",           "/Applications/New.app", "touch", "/Applications/Missing.app",
        "chown", "/Applications/New.app"};
    std::vector<std::string> args{"--socket", helper.path(), "run", "-q"};
    args.insert(args.end(), batch.begin(), batch.end());
    const Outcome partly = kolvanectlAs("nobody", args);
    EXPECT_EQ(1, partly.status);
    EXPECT_EQ("kolvanectl: operation 2 of 3 (touch) failed: " + touchFailed +
                  "; 1 (move) was done; 3 (chown) did not run\n",
              partly.err);
    // A batch of one says the helper's message alone.
    const Outcome alone =
        kolvanectlAs("nobody", {"--socket", helper.path(), "run", "touch", "/Applications/Missing.app"});
    EXPECT_EQ(1, alone.status);
    EXPECT_EQ("kolvanectl: " + touchFailed + "\n", alone.err);
    const auto requests = helper.requests();
    ASSERT_EQ(4u, requests.size());
    const Varlink::Decoded sent = Varlink::decodeCall(requests[1], HelperShared::HelperIDs::machService);
    ASSERT_TRUE(std::holds_alternative<Varlink::Call>(sent));
    EXPECT_TRUE(std::get<Varlink::Call>(sent).more);
}

// The paths as a shell user types them, against what is sent: absolute, no trailing slash, a
// move into an existing folder going to the bundle's name in it.
TEST(Kolvanectl, OperandsAreSentAsTheUserMeansThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    char pattern[] = "/tmp/kolvanectl-operands.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
    // The modes set whatever the umask: kolvanectl looks into them as nobody.
    for (const char* folder : {"/Folder", "/Taken.app", "/Folder/Sub"}) {
        ASSERT_EQ(0, ::mkdir((dir + folder).c_str(), 0755));
        ASSERT_EQ(0, ::chmod((dir + folder).c_str(), 0755));
    }
    const std::string parent = dir.substr(0, dir.rfind('/'));
    using Wire = std::vector<std::string>;
    struct Row {
        std::vector<std::string> operands;
        std::vector<Wire> sent;
    };
    const std::vector<Row> rows = {
        {{"move", "New.app", "Folder"}, {{"move", dir + "/New.app", dir + "/Folder/New.app"}}},
        {{"move", "./New.app/", "Folder/"}, {{"move", dir + "/New.app", dir + "/Folder/New.app"}}},
        {{"move", dir + "//New.app/", dir + "/./Folder//"},
         {{"move", dir + "/New.app", dir + "/Folder/New.app"}}},
        {{"move", "../Elsewhere/New.app", "Folder/Sub"},
         {{"move", parent + "/Elsewhere/New.app", dir + "/Folder/Sub/New.app"}}},
        {{"move", "Folder/New.app", "."}, {{"move", dir + "/Folder/New.app", dir + "/New.app"}}},
        // A destination that is a bundle, or not there, is taken as it is.
        {{"move", "New.app", "Taken.app"}, {{"move", dir + "/New.app", dir + "/Taken.app"}}},
        {{"move", "New.app", "Missing"}, {{"move", dir + "/New.app", dir + "/Missing"}}},
        {{"touch", "/Applications/Many.app/"}, {{"touch", "/Applications/Many.app"}}},
        {{"chown", "a//b/./C.app"}, {{"chown", dir + "/a/b/C.app"}}},
        // A ".." after a folder name stays: after a link it could mean another folder.
        {{"touch", "x/../C.app"}, {{"touch", dir + "/x/../C.app"}}},
        // Several bundles into one folder, as mv takes them, then the next operation.
        {{"move", "A1.app", "A2.app", "Folder/", "touch", "Folder/A1.app"},
         {{"move", dir + "/A1.app", dir + "/Folder/A1.app"},
          {"move", dir + "/A2.app", dir + "/Folder/A2.app"},
          {"touch", dir + "/Folder/A1.app"}}},
    };
    std::vector<FakeHelper::Action> script;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        script.push_back(FakeHelper::reply(R"({"parameters":{"version":"1"}})"));
        script.push_back(FakeHelper::reply(R"({"parameters":{"success":true}})"));
    }
    FakeHelper helper(script);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> args{"--socket=" + helper.path(), "run", "--"};
        args.insert(args.end(), rows[i].operands.begin(), rows[i].operands.end());
        const Outcome outcome = kolvanectlAs("nobody", args, dir);
        EXPECT_EQ(0, outcome.status) << joined(args) << outcome.err;
        const auto requests = helper.requests();
        ASSERT_EQ(2 * (i + 1), requests.size()) << joined(args);
        const Varlink::Decoded call =
            Varlink::decodeCall(requests.back(), HelperShared::HelperIDs::machService);
        ASSERT_TRUE(std::holds_alternative<Varlink::Call>(call));
        EXPECT_EQ(HelperShared::KolvaneHelperProtocol::Batch(rows[i].sent.begin(), rows[i].sent.end()),
                  std::get<Varlink::Call>(call).batch)
            << joined(args);
    }
    std::filesystem::remove_all(dir);
}

// Each refusal: the helper's message as it is, and a line saying what it means and which
// path is at fault when the policy here finds the same; what the message means otherwise.
TEST(Kolvanectl, RefusalsAreExplained) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    char pattern[] = "/tmp/kolvanectl-refusals.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, ::symlink("/nonexistent/A.app", (dir + "/L.app").c_str()));
    struct stat folders;
    const bool hasTemporaryArea = ::stat("/var/folders", &folders) == 0;
    struct Row {
        std::vector<std::string> operands;
        std::string message;      // the helper's
        std::string explanation;  // kolvanectl's line
    };
    const std::vector<Row> rows = {
        {{"touch", "/etc/A.app"},
         "位置不在允许范围：/etc/A.app",
         "/etc/A.app is not in a place the helper serves: /Applications" +
             std::string(hasTemporaryArea ? ", your home (/nonexistent) or your own folders in /var/folders"
                                          : " or your home (/nonexistent)")},
        {{"chown", "/nonexistent/Sub/A.app"},
         "位置不在允许范围：/nonexistent/Sub/A.app",
         "the folder /nonexistent/Sub of /nonexistent/Sub/A.app does not exist"},
        {{"touch", "/Applications/Other.app/Contents/X.app"},
         "位置不在允许范围：/Applications/Other.app/Contents/X.app",
         "/Applications/Other.app/Contents/X.app lies inside another bundle: the helper puts nothing into a "
         "bundle "
         "in /Applications"},
        {{"move", "/etc/A", "/Applications/A"},
         "只能挪 .app：/etc/A → /Applications/A",
         "/etc/A does not end in .app: the helper moves only application bundles"},
        {{"move", "/Applications/A.app/Contents/..", "/Applications/B.app"},
         "只能挪 .app：/Applications/A.app/Contents/.. → /Applications/B.app",
         "/Applications/A.app/Contents/.. has an empty, '.' or '..' component or a trailing slash: write the "
         "path "
         "without it"},
        {{"move", dir + "/L.app", "/Applications/L.app"},
         "不挪符号链接：" + dir + "/L.app",
         dir + "/L.app is a symbolic link: the helper does not act on links; name the bundle itself"},
        {{"move", "/Applications/A.app", "/Applications/B.app"},
         "不在「应用程序」内部搬动：/Applications/A.app → /Applications/B.app",
         "both paths are in /Applications: the helper does not move a bundle from one place there to "
         "another"},
        // The helper saw what this process does not: the meaning of the message alone.
        {{"move", "/nonexistent/A.app", "/Applications/A.app"},
         "目标已存在：/Applications/A.app",
         "the destination already exists: the helper never replaces anything"},
        {{"touch", "/Applications/A.app"},
         "看不懂的请求",
         "the helper could not read the batch: each operation must be move SRC DST, chown PATH or touch "
         "PATH, at "
         "most 1,000 of them"},
    };
    std::vector<FakeHelper::Action> script;
    for (const Row& row : rows) {
        script.push_back(FakeHelper::reply(R"({"parameters":{"version":"1"}})"));
        script.push_back(FakeHelper::reply(Varlink::encodeRunReply(false, row.message)));
    }
    // An execution failure names its cause itself: nothing is added.
    script.push_back(FakeHelper::reply(R"({"parameters":{"version":"1"}})"));
    script.push_back(FakeHelper::reply(
        Varlink::encodeRunReply(false, "touch /Applications/A.app: Read-only file system")));
    FakeHelper helper(script);
    for (const Row& row : rows) {
        std::vector<std::string> args{"--socket=" + helper.path(), "run", "--"};
        args.insert(args.end(), row.operands.begin(), row.operands.end());
        const Outcome outcome = kolvanectlAs("nobody", args);
        EXPECT_EQ(1, outcome.status) << joined(args);
        EXPECT_EQ("kolvanectl: " + row.message + "\nkolvanectl: " + row.explanation + "\n", outcome.err)
            << joined(args);
    }
    const Outcome failed =
        kolvanectlAs("nobody", {"--socket=" + helper.path(), "run", "touch", "/Applications/A.app"});
    EXPECT_EQ(1, failed.status);
    EXPECT_EQ("kolvanectl: touch /Applications/A.app: Read-only file system\n", failed.err);
    std::filesystem::remove_all(dir);
}

// Each refusal the helper can give is explained in both manual pages and the README, with
// the bytes of its message (the pages write them as troff escapes).
TEST(Kolvanectl, EveryRefusalIsDocumented) {
    // As the pages write them: \[uXXXX] escapes, with a break point (\:) between two.
    const auto escaped = [](std::string_view text) {
        std::string out;
        bool afterEscape = false;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                out += text[i++];
                afterEscape = false;
                continue;
            }
            if (afterEscape) out += "\\:";
            afterEscape = true;
            const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            char32_t code = c & (0x7F >> length);
            for (int k = 1; k < length; ++k)
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            char unit[16];
            std::snprintf(unit, sizeof unit, "\\[u%04X]", static_cast<unsigned>(code));
            out += unit;
            i += static_cast<std::size_t>(length);
        }
        return out;
    };
    const std::string readme = slurp(KOLVANE_SOURCE_DIR "/README.md");
    const std::string user = slurp(KOLVANE_SOURCE_DIR "/packaging/man/kolvanectl.1.in");
    const std::string admin = slurp(KOLVANE_SOURCE_DIR "/packaging/man/helper.8.in");
    for (const Kolvanectl::RefusalText& refusal : Kolvanectl::kRefusals) {
        const std::string prefix(refusal.prefix);
        EXPECT_NE(std::string::npos, readme.find(prefix)) << prefix;
        EXPECT_NE(std::string::npos, user.find(escaped(refusal.prefix))) << prefix;
        EXPECT_NE(std::string::npos, admin.find(escaped(refusal.prefix))) << prefix;
    }
}

}  // namespace
