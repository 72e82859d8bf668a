// kolvanectl's progress bar: the line it draws, and that it draws one only on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "FakeHelper.h"
#include "HelperShared/HelperIDs.h"
#include "ProgressBar.h"

extern char** environ;

namespace {

using KolvaneClientTest::FakeHelper;
using Kolvanectl::ProgressBar;
using Progress = ProgressBar::Progress;

TEST(ProgressBar, LineShowsWhatIsKnown) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Row {
        Progress progress;
        std::optional<double> rate;
        int width;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {{0, "move", 10, 100, 450 * MiB, 1000 * MiB},
         100.0 * MiB,
         100,
         "move 1/3  [##############-------------------]  45%  450.0 MiB of 1000.0 MiB  100.0 MiB/s  0:06 "
         "left"},
        // The bar takes the room left, at most 40 columns and never the last one; without a
        // rate yet, a narrow terminal drops the bar, a narrower one cuts the line.
        {{0, "move", 10, 100, 450 * MiB, 1000 * MiB},
         std::nullopt,
         130,
         "move 1/3  [##################----------------------]  45%  450.0 MiB of 1000.0 MiB"},
        {{0, "move", 10, 100, 450 * MiB, 1000 * MiB},
         std::nullopt,
         40,
         "move 1/3  45%  450.0 MiB of 1000.0 MiB"},
        {{0, "move", 10, 100, 450 * MiB, 1000 * MiB}, std::nullopt, 20, "move 1/3  45%  450."},
        // Entries when no bytes are counted; no total, no percentage and no time left.
        {{1, "chown", 12345, 0, 0, 0}, 5000.0, 80, "chown 2/3  12345 entries  5000 entries/s"},
        {{0, "move", 3, 4, 0, 0},
         std::nullopt,
         60,
         "move 1/3  [###################-------]  75%  3 of 4 entries"},
        {{2, "touch", 0, 0, 0, 0}, 0.0, 80, "touch 3/3"},
        {{0, "move", 5, 5, 2048, 2048}, 1024.0, 50, "move 1/3  100%  2.0 KiB of 2.0 KiB  1.0 KiB/s"},
        {{0, "move", 5, 5, 0, 4 * 3600 * MiB},
         1.0 * MiB,
         80,
         "move 1/3  [---------------------]  0%  0 B of 14.1 GiB  1.0 MiB/s  4:00:00 left"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, ProgressBar::line(row.progress, 3, row.rate, row.width));
}

// The helper's side of one `kolvanectl run`: the handshake, then progress replies a little
// apart (so that a rate shows), then success.
std::vector<FakeHelper::Action> streamingRun() {
    const FakeHelper::Action run = [](int fd, const std::string&) {
        for (std::uint64_t i = 1; i <= 4; ++i) {
            FakeHelper::writeAll(
                fd, Varlink::encodeRunProgress({0, "move", i, 4, i * 256 * 1024, 1 << 20}) + '\0');
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        FakeHelper::writeAll(fd, std::string(R"({"parameters":{"success":true}})") + '\0');
    };
    return {FakeHelper::reply(R"({"parameters":{"version":"1"}})"), run};
}

struct Seen {
    int status = -1;
    std::string out;
    std::string err;  // what reached the terminal or the pipe
};

// Runs kolvanectl with stdout into a file and stderr into a pseudo-terminal (or a pipe).
Seen kolvanectlWith(const std::vector<std::string>& args, bool terminal) {
    char pattern[] = "/tmp/kolvanectl-bar.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    int ends[2] = {-1, -1};  // what the test reads, what kolvanectl writes
    winsize size{24, 100, 0, 0};
    if (terminal ? openpty(&ends[0], &ends[1], nullptr, nullptr, &size) != 0 : pipe(ends) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    std::vector<std::string> command{KOLVANECTL_PATH};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    Seen seen;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // Until the child's end closes the terminal (EIO) or the pipe (EOF), or a minute passes.
    for (char chunk[4096];;) {
        pollfd p{ends[0], POLLIN, 0};
        if (!started || ::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.err.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    if (started) {
        int status = 0;
        waitpid(pid, &status, 0);
        seen.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::ifstream out(dir + "/out");
    std::stringstream text;
    text << out.rdbuf();
    seen.out = text.str();
    if (!terminal) {
        std::ifstream err(dir + "/err");
        std::stringstream errText;
        errText << err.rdbuf();
        seen.err = errText.str();
    }
    std::filesystem::remove_all(dir);
    return seen;
}

bool askedForProgress(const std::string& request) {
    const Varlink::Decoded call = Varlink::decodeCall(request, HelperShared::HelperIDs::machService);
    return std::holds_alternative<Varlink::Call>(call) && std::get<Varlink::Call>(call).more;
}

TEST(KolvanectlProgress, ABarOnATerminalNothingElsewhere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    std::vector<FakeHelper::Action> script = streamingRun();
    for (int i = 0; i < 2; ++i) {
        script.push_back(FakeHelper::reply(R"({"parameters":{"version":"1"}})"));
        script.push_back(FakeHelper::reply(R"({"parameters":{"success":true}})"));
    }
    FakeHelper helper(script);
    const std::vector<std::string> run = {"--socket=" + helper.path(), "run", "move", "/a/A.app",
                                          "/Applications/A.app"};

    const Seen bar = kolvanectlWith(run, true);
    EXPECT_EQ(0, bar.status) << bar.err;
    EXPECT_EQ("success\n", bar.out);
    for (const char* piece :
         {"\rmove 1/1  [", "]  25%  256.0 KiB of 1.0 MiB", "100%  1.0 MiB of 1.0 MiB", "KiB/s", " left"}) {
        EXPECT_NE(std::string::npos, bar.err.find(piece)) << piece << " in " << bar.err;
    }
    // One line, redrawn in place and erased before the result is printed.
    EXPECT_EQ(std::string::npos, bar.err.find('\n'));
    ASSERT_FALSE(bar.err.empty());
    EXPECT_EQ('\r', bar.err.back());
    EXPECT_EQ(std::string::npos,
              bar.err.substr(bar.err.find_last_not_of(" \r") + 1).find_first_not_of(" \r"));

    const Seen file = kolvanectlWith(run, false);
    EXPECT_EQ(0, file.status);
    EXPECT_EQ("success\n", file.out);
    EXPECT_EQ("", file.err);
    std::vector<std::string> quietRun = run;
    quietRun.insert(quietRun.begin() + 2, "--quiet");
    const Seen quiet = kolvanectlWith(quietRun, true);
    EXPECT_EQ(0, quiet.status);
    EXPECT_EQ("success\n", quiet.out);
    EXPECT_EQ("", quiet.err);

    // Only the terminal's run asked the helper for progress.
    const auto requests = helper.requests();
    ASSERT_EQ(6u, requests.size());
    EXPECT_TRUE(askedForProgress(requests[1]));
    EXPECT_FALSE(askedForProgress(requests[3]));
    EXPECT_FALSE(askedForProgress(requests[5]));
}

}  // namespace
