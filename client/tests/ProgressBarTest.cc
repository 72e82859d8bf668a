// kolvanectl's progress bar: the line it draws, and that it draws one only on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "FakeHelper.h"
#include "ForEveryone.h"
#include "HelperShared/HelperIDs.h"
#include "ProgressBar.h"

extern char** environ;

namespace {

using KolvaneClientTest::FakeHelper;
using Kolvanectl::ProgressBar;
using Progress = ProgressBar::Progress;

constexpr std::uint64_t MiB = 1 << 20;

// The lines of one move of 1000 MiB at 45%, 100 MiB/s, 6 s left, at the usual widths: the
// fields keep their columns and a narrow terminal drops whole ones.
TEST(ProgressBar, LinesAtEachWidthDropWholeFields) {
    using Figures = ProgressBar::Figures;
    const Progress move{0, "move", 10, 100, 450 * MiB, 1000 * MiB};
    Progress writing = move;
    writing.bytesDone = writing.bytesTotal;
    writing.phase = "sync";
    struct Row {
        Progress progress;
        Figures figures;
        int width;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {move,
         {100.0 * MiB, 6.0, 0},
         160,
         "move 1/3  [##################----------------------]   45%  450.0 MiB of   1.0 GiB  100.0 MiB/s"
         "     0:06 left"},
        {move,
         {100.0 * MiB, 6.0, 0},
         80,
         "move 1/3  [####------]   45%  450.0 MiB of   1.0 GiB  100.0 MiB/s     0:06 left"},
        {move, {100.0 * MiB, 6.0, 0}, 50, "move 1/3  [#######----------]   45%     0:06 left"},
        {move, {100.0 * MiB, 6.0, 0}, 30, "move 1/3   45%     0:06 left"},
        {move, {100.0 * MiB, 6.0, 0}, 12, "move 1/3"},
        // Before the rate is known its columns stay empty, so nothing moves when it comes.
        {move, {std::nullopt, std::nullopt, 0}, 80, "move 1/3  [####------]   45%  450.0 MiB of   1.0 GiB"},
        // The phase after the bytes are copied, the time the writing to disk takes, and no
        // rate (its average would only fall).
        {writing,
         {100.0 * MiB, 9.0, 0},
         160,
         "move 1/3  writing to disk      [########################################]  100%    1.0 GiB of   "
         "1.0 GiB"
         "                  0:09 left"},
        {writing, {100.0 * MiB, 9.0, 0}, 50, "move 1/3  writing to disk      100%     0:09 left"},
        // Entries when no bytes are counted; a chown's total from the batch's move.
        {{1, "chown", 12345, 0, 0, 0},
         {5000.0, std::nullopt, 0},
         80,
         "chown 2/3    12345 entries     5000 entries/s"},
        {{1, "chown", 3, 0, 0, 0},
         {std::nullopt, std::nullopt, 4},
         60,
         "chown 2/3  [#######---]   75%  3 of 4 entries"},
        {{2, "touch", 0, 0, 0, 0}, {0.0, std::nullopt, 0}, 80, "touch 3/3"},
        {{0, "move", 5, 5, 2048, 2048},
         {1024.0, std::nullopt, 0},
         80,
         "move 1/3  [##########]  100%    2.0 KiB of   2.0 KiB    1.0 KiB/s"},
        {{0, "move", 5, 5, 0, 4 * 3600 * MiB},
         {1.0 * MiB, 14400.0, 0},
         100,
         "move 1/3  [------------------------------]    0%      0 B   of  14.1 GiB    1.0 MiB/s  4:00:00 "
         "left"},
    };
    for (const Row& row : rows) {
        const std::string line = ProgressBar::line(row.progress, 3, row.figures, row.width);
        EXPECT_EQ(row.expected, line) << row.width;
        EXPECT_LT(line.size(), static_cast<std::size_t>(row.width));
    }
}

// What a bar wrote to its terminal (a file here), split into the lines it drew.
struct Screen {
    std::FILE* file = std::tmpfile();
    ~Screen() { std::fclose(file); }
    std::string bytes() const {
        std::fflush(file);
        std::string text;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    // The text of each drawing: what follows each "\r", without the erase sequence.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = bytes();
        for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
            std::string line = text.substr(at + 1, text.find('\r', at + 1) - at - 1);
            if (line.ends_with("\033[K")) line.resize(line.size() - 3);
            if (!line.empty() && line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

// The time left counts the writing to disk: the kernel's data waiting for the disk and the
// rest of the copy, at the rate the disk has been taking data; the columns stay put.
TEST(ProgressBar, TimeLeftCountsTheWritingToDisk) {
    using Clock = ProgressBar::Clock;
    ::setenv("TERM", "xterm", 1);
    for (const bool kernelFigures : {true, false}) {
        Screen screen;
        Kolvanectl::Writeback disk;
        ProgressBar bar(screen.file, {{"move", "/home/u/A.app", "/Applications/A.app"}}, 100,
                        [&]() -> std::optional<Kolvanectl::Writeback> {
                            if (!kernelFigures) return std::nullopt;
                            return disk;
                        });
        const Clock::time_point t0 = Clock::now();
        bar.update({0, "move", 1, 10, 0, 1000 * MiB, "copy"}, t0);
        // 500 MiB/s copied, 100 MiB/s written: 400 MiB wait and 500 MiB are still to come.
        disk = {400 * MiB, 100 * MiB};
        bar.update({0, "move", 5, 10, 500 * MiB, 1000 * MiB, "copy"}, t0 + std::chrono::seconds(1));
        disk = {700 * MiB, 300 * MiB};
        bar.update({0, "move", 10, 10, 1000 * MiB, 1000 * MiB, "sync"}, t0 + std::chrono::seconds(2));
        bar.update({0, "move", 10, 10, 1000 * MiB, 1000 * MiB, "remove-source"},
                   t0 + std::chrono::seconds(3));
        const std::vector<std::string> lines = screen.lines();
        ASSERT_EQ(4u, lines.size()) << screen.bytes();
        EXPECT_TRUE(lines[1].ends_with(kernelFigures ? "0:09 left" : "0:01 left")) << lines[1];
        if (kernelFigures) {
            EXPECT_TRUE(lines[2].ends_with("0:05 left")) << lines[2];  // 700 MiB at 150 MiB/s
        } else {
            EXPECT_EQ(std::string::npos, lines[2].find("left")) << lines[2];
        }
        EXPECT_EQ(std::string::npos, lines[3].find("left")) << lines[3];
        EXPECT_NE(std::string::npos, lines[2].find("writing to disk"));
        EXPECT_NE(std::string::npos, lines[3].find("removing the source"));
        // Fixed columns: the bar and the percentage stand where they stood.
        for (const std::string& line : lines) {
            EXPECT_EQ(lines[0].find('['), line.find('[')) << line;
            EXPECT_EQ(lines[0].find('%'), line.find('%')) << line;
        }
    }
}

// A narrowed terminal: the next drawing and the erasing write no more than its columns, so
// no padding wraps into lines of its own.
TEST(ProgressBar, RedrawsWithinTheNewWidthAfterAResize) {
    for (const char* term : {"xterm", "dumb"}) {
        ::setenv("TERM", term, 1);
        Screen screen;
        ProgressBar bar(screen.file, {{"move", "/home/u/A.app", "/Applications/A.app"}}, 160,
                        [] { return std::optional<Kolvanectl::Writeback>(); });
        const auto t0 = ProgressBar::Clock::now();
        bar.update({0, "move", 1, 10, 100 * MiB, 1000 * MiB}, t0);
        bar.update({0, "move", 2, 10, 200 * MiB, 1000 * MiB}, t0 + std::chrono::seconds(1));
        const std::size_t before = screen.bytes().size();
        bar.resize(40);
        bar.update({0, "move", 3, 10, 300 * MiB, 1000 * MiB}, t0 + std::chrono::seconds(2));
        bar.clear();
        const std::string after = screen.bytes().substr(before);
        std::size_t column = 0;
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (after[i] == '\r') {
                column = 0;
            } else if (after.compare(i, 3, "\033[K") == 0) {
                i += 2;
            } else {
                EXPECT_NE('\n', after[i]) << term;
                EXPECT_LT(++column, 40u) << term << ": " << after;
            }
        }
        EXPECT_EQ(0u, bar.columns());
    }
    ::setenv("TERM", "xterm", 1);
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

// The test's environment with TERM set to `term`: what kolvanectl draws depends on it, so
// the program gets it from the test, never from whoever runs the tests.
class EnvironmentWith {
public:
    explicit EnvironmentWith(const std::string& term) {
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("TERM=")) continue;
            strings_.emplace_back(*e);
        }
        strings_.push_back("TERM=" + term);
        for (std::string& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Runs kolvanectl with stdout into a file and stderr into a pseudo-terminal (or a pipe) of
// the kind `term` names.
Seen kolvanectlWith(const std::vector<std::string>& args, bool terminal, const std::string& term = "xterm") {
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
    // As an ordinary user: the helper serves no root.
    std::vector<std::string> command{KOLVANE_AS_USER, "nobody", KolvaneClientTest::kolvanectlForEveryone()};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    Seen seen;
    EnvironmentWith environment(term);
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.get()) == 0;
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
    std::vector<FakeHelper::Action> script;
    for (int i = 0; i < 2; ++i) {
        const std::vector<FakeHelper::Action> streaming = streamingRun();
        script.insert(script.end(), streaming.begin(), streaming.end());
    }
    for (int i = 0; i < 2; ++i) {
        script.push_back(FakeHelper::reply(R"({"parameters":{"version":"1"}})"));
        script.push_back(FakeHelper::reply(R"({"parameters":{"success":true}})"));
    }
    FakeHelper helper(script);
    const std::vector<std::string> run = {"--socket=" + helper.path(), "run", "move", "/a/A.app",
                                          "/Applications/A.app"};

    // One line, redrawn in place and erased before the result is printed: with the erasing
    // sequence on a terminal that has one, with spaces on a dumb one.
    for (const char* term : {"xterm-256color", "dumb"}) {
        const bool dumb = std::string_view(term) == "dumb";
        const Seen bar = kolvanectlWith(run, true, term);
        EXPECT_EQ(0, bar.status) << term << ": " << bar.err;
        EXPECT_EQ("success\n", bar.out) << term;
        for (const char* piece : {"\rmove 1/1  [", "]   25%  256.0 KiB of   1.0 MiB",
                                  "100%    1.0 MiB of   1.0 MiB", "KiB/s", " left"}) {
            EXPECT_NE(std::string::npos, bar.err.find(piece)) << term << ": " << piece << " in " << bar.err;
        }
        EXPECT_EQ(std::string::npos, bar.err.find('\n')) << term;
        if (dumb) {
            EXPECT_EQ(std::string::npos, bar.err.find('\033')) << bar.err;
            // The erasing: back to the start, spaces over the line, back to the start.
            const std::size_t start =
                bar.err.size() < 2 ? std::string::npos : bar.err.rfind('\r', bar.err.size() - 2);
            ASSERT_NE(std::string::npos, start) << bar.err;
            const std::string erasing = bar.err.substr(start);
            EXPECT_EQ("\r" + std::string(erasing.size() - 2, ' ') + "\r", erasing);
            EXPECT_GT(erasing.size(), 20u) << bar.err;
        } else {
            EXPECT_TRUE(bar.err.ends_with("\r\033[K")) << bar.err;
        }
    }

    const Seen file = kolvanectlWith(run, false);
    EXPECT_EQ(0, file.status);
    EXPECT_EQ("success\n", file.out);
    EXPECT_EQ("", file.err);
    std::vector<std::string> quietRun = run;
    quietRun.insert(quietRun.begin() + 2, "--quiet");
    const Seen quiet = kolvanectlWith(quietRun, true);
    EXPECT_EQ(0, quiet.status);
    EXPECT_EQ("", quiet.out);
    EXPECT_EQ("", quiet.err);

    // Every run asks for the stream (its last reply names an operation that failed); only the
    // terminals' runs draw it.
    const auto requests = helper.requests();
    ASSERT_EQ(8u, requests.size());
    for (const std::size_t i : {1u, 3u, 5u, 7u}) EXPECT_TRUE(askedForProgress(requests[i])) << i;
}

// kolvanectl run as nobody with stderr on a pseudo-terminal, read while the test acts on it.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& args) {
        char pattern[] = "/tmp/kolvanectl-pty.XXXXXX";
        dir_ = mkdtemp(pattern);
        int theirs = -1;
        winsize size{24, 100, 0, 0};
        if (openpty(&mine_, &theirs, nullptr, nullptr, &size) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, theirs, 2);
        posix_spawn_file_actions_addclose(&actions, mine_);
        posix_spawn_file_actions_addclose(&actions, theirs);
        std::vector<std::string> command{KOLVANE_AS_USER, "nobody",
                                         KolvaneClientTest::kolvanectlForEveryone()};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::chmod(dir_.c_str(), 0777);
        EnvironmentWith environment("xterm");
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment.get()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(theirs);
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (mine_ >= 0) ::close(mine_);
        std::filesystem::remove_all(dir_);
    }

    // Reads the terminal until `text` has appeared at or after `from` (true), or it closes or
    // 30 s pass.
    bool waitFor(const std::string& text, std::size_t from = 0) {
        for (;;) {
            if (seen_.find(text, from) != std::string::npos) return true;
            pollfd p{mine_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(mine_, chunk, sizeof chunk);
            if (n <= 0) return seen_.find(text, from) != std::string::npos;
            seen_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void interrupt() const { ::kill(pid_, SIGINT); }
    // The exit status, once the terminal has been read to its end.
    int status() {
        waitFor(std::string(1, '\0'));  // reads until the terminal closes
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& terminal() const { return seen_; }
    // The end of what it showed, for a failure's message.
    std::string tail() const { return seen_.substr(seen_.size() > 600 ? seen_.size() - 600 : 0); }
    std::string out() const {
        std::ifstream in(dir_ + "/out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string dir_;
    int mine_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
};

// The first Ctrl-C says that the helper finishes the batch and waits for its real answer;
// a second one leaves with 130, saying that the batch goes on.
TEST(KolvanectlProgress, CtrlCWaitsForTheRealOutcomeThenLeavesOnASecond) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    std::atomic<bool> finish{false};
    // Progress every 50 ms until the test lets the batch finish (or 30 s pass), then success.
    const FakeHelper::Action run = [&finish](int fd, const std::string&) {
        for (std::uint64_t i = 1; !finish && i < 600; ++i) {
            FakeHelper::writeAll(
                fd, Varlink::encodeRunProgress({0, "move", i, 1000, i * MiB, 1000 * MiB}) + '\0');
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FakeHelper::writeAll(fd, std::string(R"({"parameters":{"success":true}})") + '\0');
    };
    const auto version = FakeHelper::reply(R"({"parameters":{"version":"1"}})");
    FakeHelper helper({version, run, version, run});
    const std::vector<std::string> args = {"--socket=" + helper.path(), "run", "move", "/a/A.app",
                                           "/Applications/A.app"};
    const std::string note =
        "kolvanectl: the helper finishes the batch it has begun; waiting for its answer \xE2\x80\x94 Ctrl-C "
        "again to "
        "stop waiting\r\n";  // the terminal's line ending
    {
        OnTerminal once(args);
        ASSERT_TRUE(once.waitFor("move 1/1")) << once.tail();
        once.interrupt();
        ASSERT_TRUE(once.waitFor(note)) << once.tail();
        // The bar goes on under the note, and the answer is the helper's.
        const std::size_t after = once.terminal().size();
        EXPECT_TRUE(once.waitFor("\rmove 1/1", after)) << once.tail();
        finish = true;
        EXPECT_EQ(0, once.status()) << once.tail();
        EXPECT_EQ("success\n", once.out());
    }
    finish = false;
    {
        OnTerminal twice(args);
        ASSERT_TRUE(twice.waitFor("move 1/1")) << twice.tail();
        twice.interrupt();
        ASSERT_TRUE(twice.waitFor(note)) << twice.tail();
        twice.interrupt();
        EXPECT_EQ(130, twice.status()) << twice.tail();
        EXPECT_NE(std::string::npos,
                  twice.terminal().find(
                      "kolvanectl: stopped waiting; the batch goes on in the helper, which finishes "
                      "it: look at /a/A.app, /Applications/A.app before running it again\r\n"))
            << twice.tail();
        EXPECT_EQ("", twice.out());
        finish = true;
    }
}

}  // namespace
