// kolvanectl's progress bar: the line it draws, and that it draws one only on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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
#include "Writeback.h"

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
    const Progress removing{0, "move", 300, 1000, 0, 0, "remove-source"};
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
         "      0:06 left"},
        {move,
         {100.0 * MiB, 6.0, 0},
         80,
         "move 1/3  [####-----]   45%  450.0 MiB of   1.0 GiB  100.0 MiB/s      0:06 left"},
        {move, {100.0 * MiB, 6.0, 0}, 50, "move 1/3  [#######---------]   45%      0:06 left"},
        {move, {100.0 * MiB, 6.0, 0}, 30, "move 1/3   45%      0:06 left"},
        {move, {100.0 * MiB, 6.0, 0}, 12, "move 1/3"},
        // Nothing known yet: the columns are kept, the time is "--:--".
        {move,
         {std::nullopt, std::nullopt, 0},
         80,
         "move 1/3  [####-----]   45%  450.0 MiB of   1.0 GiB                  --:-- left"},
        // Writing to disk counts what the disk wrote of the copy, at the disk's rate.
        {writing,
         {20.0 * MiB, 9.0, 0, 700 * MiB},
         160,
         "move 1/3  writing to disk      [############################------------]   70%  700.0 MiB of   "
         "1.0 GiB   20.0 MiB/s      0:09 left"},
        {writing, {20.0 * MiB, 9.0, 0, 700 * MiB}, 50, "move 1/3  writing to disk          0:09 left"},
        // Removing the source counts its entries.
        {removing,
         {500.0, 1.4, 0},
         80,
         "move 1/3  removing the source  [#######------------------]   30%      0:01 left"},
        // A chown counts entries; its total comes from the batch's move, or is never known.
        {{1, "chown", 12345, 0, 0, 0},
         {5000.0, std::nullopt, 0},
         80,
         "chown 2/3    12345 entries     5000 entries/s"},
        {{1, "chown", 3, 0, 0, 0},
         {std::nullopt, std::nullopt, 4},
         80,
         "chown 2/3  [############-----]   75%        3 of       4 entries     --:-- left"},
        {{2, "touch", 0, 0, 0, 0}, {0.0, std::nullopt, 0}, 80, "touch 3/3"},
        {{0, "move", 5, 5, 0, 4 * 3600 * MiB},
         {1.0 * MiB, 14400.0, 0},
         100,
         "move 1/3  [-----------------------------]    0%      0 B   of  14.1 GiB    1.0 MiB/s   4:00:00 "
         "left"},
        {{0, "move", 5, 5, 0, 4 * 3600 * MiB},
         {1.0, 1e9, 0},
         100,
         "move 1/3  [-----------------------------]    0%      0 B   of  14.1 GiB        1 B/s  99:59:59 "
         "left"},
    };
    for (const Row& row : rows) {
        const std::string line = ProgressBar::line(row.progress, 3, row.figures, row.width);
        EXPECT_EQ(row.expected, line) << row.width;
        EXPECT_LT(line.size(), static_cast<std::size_t>(row.width));
    }
}

// A move's total arrives while it copies (the helper counts it beside the copy): the fields
// stand where they stood before it came, at every width.
TEST(ProgressBar, NoFieldMovesWhenTheTotalArrives) {
    const ProgressBar::Figures before{100.0 * MiB, std::nullopt, 0};
    const ProgressBar::Figures after{100.0 * MiB, 6.0, 0};
    for (const int width : {50, 80, 120, 160}) {
        const std::string unknown = ProgressBar::line({0, "move", 10, 0, 450 * MiB, 0}, 1, before, width);
        const std::string known =
            ProgressBar::line({0, "move", 10, 100, 450 * MiB, 1000 * MiB}, 1, after, width);
        EXPECT_EQ(unknown.size(), known.size()) << unknown << "\n" << known;
        for (const char* mark : {"]", " of ", "/s", " left"})
            EXPECT_EQ(unknown.find(mark), known.find(mark)) << mark << ":\n" << unknown << "\n" << known;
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
            if (line.starts_with("\033[J")) line.erase(0, 3);
            if (!line.empty() && line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

// The kernel's write-out figures a test sets, for the folder of the batch's destination.
struct Disk {
    std::optional<Kolvanectl::Writeback> now;
    std::string asked;
    ProgressBar::WritebackSource source() {
        return [this](const std::string& folder) {
            asked = folder;
            return now;
        };
    }
};

// One move of 1000 MiB drawn at the seconds given, each with the helper's counts and what
// the kernel says then; the time left of each line.
struct Step {
    double at;
    Progress progress;
    std::optional<Kolvanectl::Writeback> disk;
};
std::vector<std::string> drawn(const std::vector<Step>& steps, Disk& disk) {
    Screen screen;
    ProgressBar bar(screen.file, {{"move", "/home/u/A.app", "/Applications/A.app"}}, 160, disk.source());
    const auto t0 = ProgressBar::Clock::now();
    for (const Step& step : steps) {
        disk.now = step.disk;
        bar.update(step.progress, t0 + std::chrono::duration_cast<ProgressBar::Clock::duration>(
                                           std::chrono::duration<double>(step.at)));
    }
    return screen.lines();
}

std::string timeLeft(const std::string& line) {
    const std::size_t end = line.rfind(" left");
    if (end == std::string::npos) return "(none)";
    return line.substr(line.rfind(' ', end - 1) + 1, end - line.rfind(' ', end - 1) - 1);
}

// The time left: the copy at the rate shown, or the writing to disk of what this move copied
// and its disk has not written yet, whichever takes longer; what other programs leave for
// the disks is not the move's; a folder in memory writes nothing; unknown while it is.
TEST(ProgressBar, TimeLeftCountsTheWritingToDiskOfThisMoveOnly) {
    ::setenv("TERM", "xterm", 1);
    using W = Kolvanectl::Writeback;
    const Progress start{0, "move", 1, 10, 0, 1000 * MiB, "copy"};
    const Progress half{0, "move", 5, 10, 500 * MiB, 1000 * MiB, "copy"};
    const Progress copied{0, "move", 10, 10, 1000 * MiB, 1000 * MiB, "sync"};
    const Progress removing{0, "move", 0, 11, 0, 0, "remove-source"};
    struct Row {
        std::string what;
        std::vector<Step> steps;
        std::vector<std::string> expected;  // the time left of each line
    };
    // Other programs leave 5000 MiB for the disks throughout. The disk writes 100 MiB/s, then
    // 200 MiB/s: at 1 s, 400 MiB of the 500 copied wait and 500 are to come (9 s at 100 MiB/s);
    // at 2 s, 700 MiB wait (4.7 s at 150 MiB/s, the average, above the smoothed rate).
    const Row disk{"a disk",
                   {{0, start, W{5000 * MiB, 0}},
                    {1, half, W{5400 * MiB, 100 * MiB}},
                    {2, copied, W{5700 * MiB, 300 * MiB}},
                    {3, removing, W{5000 * MiB, 1300 * MiB}}},
                   {"--:--", "0:09", "0:05", "--:--"}};
    const std::vector<Row> rows = {
        disk,
        // Half copied by the first report, then held back while the disk writes 100 MiB/s: at
        // 1 s, 400 MiB of the 500 copied wait and 500 are to come (9 s), at 2 s 300 and 500 (8 s).
        {"a copy held back by its disk",
         {{0, half, W{5000 * MiB, 0}},
          {1, half, W{5400 * MiB, 100 * MiB}},
          {2, half, W{5300 * MiB, 200 * MiB}}},
         {"--:--", "0:09", "0:08"}},
        {"a disk that wrote nothing yet",
         {{0, start, W{0, 0}}, {1, half, W{500 * MiB, 0}}, {2, copied, W{1000 * MiB, 0}}},
         {"--:--", "--:--", "--:--"}},
        {"memory",
         {{0, start, W{0, 0, true}}, {1, half, W{0, 0, true}}, {2, copied, W{0, 0, true}}},
         {"--:--", "0:01", "0:00"}},
        {"no figures",
         {{0, start, std::nullopt}, {1, half, std::nullopt}, {2, copied, std::nullopt}},
         {"--:--", "0:01", "--:--"}},
    };
    for (const Row& row : rows) {
        Disk figures;
        const std::vector<std::string> lines = drawn(row.steps, figures);
        ASSERT_EQ(row.expected.size(), lines.size()) << row.what;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(row.expected[i], timeLeft(lines[i])) << row.what << ": " << lines[i];
        EXPECT_EQ("/Applications", figures.asked) << row.what;
    }
    // While writing, the bar and the amount are what the disk wrote of the copy (300 MiB: the
    // 700 MiB that wait are the move's), at the rate the time left comes from.
    Disk figures;
    const std::vector<std::string> lines = drawn(disk.steps, figures);
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[2].find("writing to disk")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find("30%  300.0 MiB of   1.0 GiB  150.0 MiB/s")) << lines[2];
    EXPECT_NE(std::string::npos, lines[3].find("removing the source")) << lines[3];
    EXPECT_NE(std::string::npos, lines[3].find("0 of      11 entries")) << lines[3];
}

// The rate shown is smoothed, and a pause does not make the time left leap: it never goes
// above the rest at the average since the copy began.
TEST(ProgressBar, APauseSlowsTheTimeLeftNoMoreThanTheAverageSays) {
    ::setenv("TERM", "xterm", 1);
    std::vector<Step> steps;
    const Kolvanectl::Writeback memory{0, 0, true};
    // 100 MiB/s for 5 s, then nothing for 2 s: 500 MiB are left, at 500 MiB in 7 s.
    for (int tenth = 0; tenth <= 50; ++tenth)
        steps.push_back({tenth / 10.0, {0, "move", 1, 10, tenth * 10 * MiB, 1000 * MiB, "copy"}, memory});
    for (int tenth = 51; tenth <= 70; ++tenth)
        steps.push_back({tenth / 10.0, {0, "move", 1, 10, 500 * MiB, 1000 * MiB, "copy"}, memory});
    Disk disk;
    const std::vector<std::string> lines = drawn(steps, disk);
    ASSERT_EQ(steps.size(), lines.size());
    EXPECT_EQ("--:--", timeLeft(lines[4]));  // 0.4 s: nothing is known yet
    EXPECT_EQ("0:05", timeLeft(lines[50])) << lines[50];
    EXPECT_NE(std::string::npos, lines[50].find("100.0 MiB/s")) << lines[50];
    EXPECT_EQ("0:07", timeLeft(lines.back())) << lines.back();
    EXPECT_NE(std::string::npos, lines.back().find(" 71.4 MiB/s")) << lines.back();
}

// Each drawing erases from the line's start to the end of the screen and leaves the cursor
// at the start: a terminal narrowed meanwhile, which wrapped the last line into rows below,
// gets them erased; and nothing it writes is wider than the terminal now.
TEST(ProgressBar, RedrawsWithinTheNewWidthAfterAResize) {
    for (const char* term : {"xterm", "dumb"}) {
        ::setenv("TERM", term, 1);
        Screen screen;
        ProgressBar bar(screen.file, {{"move", "/home/u/A.app", "/Applications/A.app"}}, 160,
                        [](const std::string&) { return std::optional<Kolvanectl::Writeback>(); });
        const auto t0 = ProgressBar::Clock::now();
        bar.update({0, "move", 1, 10, 100 * MiB, 1000 * MiB}, t0);
        bar.update({0, "move", 2, 10, 200 * MiB, 1000 * MiB}, t0 + std::chrono::seconds(1));
        const std::size_t before = screen.bytes().size();
        bar.resize(40);
        bar.update({0, "move", 3, 10, 300 * MiB, 1000 * MiB}, t0 + std::chrono::seconds(2));
        const std::string drawing = screen.bytes().substr(before);
        bar.clear();
        const std::string after = screen.bytes().substr(before);
        if (std::string_view(term) == "xterm") {
            EXPECT_TRUE(drawing.starts_with("\r\033[J")) << drawing;
            EXPECT_TRUE(drawing.ends_with("\r")) << drawing;
            EXPECT_TRUE(after.ends_with("\r\033[J")) << after;
        }
        std::size_t column = 0;
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (after[i] == '\r') {
                column = 0;
            } else if (after.compare(i, 3, "\033[J") == 0) {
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
    // Into a folder in memory (/dev/shm): the time left is the copy's alone.
    const std::vector<std::string> run = {"--socket=" + helper.path(), "run", "move", "/a/A.app",
                                          "/dev/shm/A.app"};

    // One line, redrawn in place and erased before the result is printed: with the erasing
    // sequence on a terminal that has one, with spaces on a dumb one. Nothing is known at first.
    for (const char* term : {"xterm-256color", "dumb"}) {
        const bool dumb = std::string_view(term) == "dumb";
        const Seen bar = kolvanectlWith(run, true, term);
        EXPECT_EQ(0, bar.status) << term << ": " << bar.err;
        EXPECT_EQ("success\n", bar.out) << term;
        for (const char* piece :
             {dumb ? "\rmove 1/1  [" : "\r\033[Jmove 1/1  [", "]   25%  256.0 KiB of   1.0 MiB",
              "100%    1.0 MiB of   1.0 MiB", "KiB/s", "--:-- left", "0:00 left"}) {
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
            EXPECT_TRUE(bar.err.ends_with("\r\033[J")) << bar.err;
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
    // Whether the terminal echoes control characters (as "^C") now.
    bool echoesControl() const {
        termios now{};
        return ::tcgetattr(mine_, &now) == 0 && (now.c_lflag & ECHOCTL) != 0;
    }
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

// The first Ctrl-C says that the helper finishes the batch and waits for its real answer,
// with --quiet too; a second one leaves with 130, saying that the batch goes on. While it
// waits the terminal echoes no "^C" into the bar's line, and afterwards it does again.
TEST(KolvanectlProgress, CtrlCWaitsForTheRealOutcomeThenLeavesOnASecond) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root";
    std::atomic<bool> finish{false};
    // Progress every 50 ms (to a client that asked for it) until the test lets the batch finish
    // (or 30 s pass), then success.
    const FakeHelper::Action run = [&finish](int fd, const std::string& request) {
        for (std::uint64_t i = 1; !finish && i < 600; ++i) {
            if (askedForProgress(request))
                FakeHelper::writeAll(
                    fd, Varlink::encodeRunProgress({0, "move", i, 1000, i * MiB, 1000 * MiB}) + '\0');
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FakeHelper::writeAll(fd, std::string(R"({"parameters":{"success":true}})") + '\0');
    };
    const auto version = FakeHelper::reply(R"({"parameters":{"version":"1"}})");
    FakeHelper helper({version, run, version, run, version, run});
    const std::vector<std::string> args = {"--socket=" + helper.path(), "run", "move", "/a/A.app",
                                           "/Applications/A.app"};
    const std::string note =
        "kolvanectl: the helper finishes the batch it has begun; waiting for its answer (Ctrl-C again to "
        "stop waiting)\r\n";  // the terminal's line ending
    {
        OnTerminal once(args);
        ASSERT_TRUE(once.waitFor("move 1/1")) << once.tail();
        EXPECT_FALSE(once.echoesControl());
        once.interrupt();
        ASSERT_TRUE(once.waitFor(note)) << once.tail();
        // The bar goes on under the note, and the answer is the helper's.
        const std::size_t after = once.terminal().size();
        EXPECT_TRUE(once.waitFor("\r\033[Jmove 1/1", after)) << once.tail();
        finish = true;
        EXPECT_EQ(0, once.status()) << once.tail();
        EXPECT_EQ("success\n", once.out());
        EXPECT_TRUE(once.echoesControl());
        EXPECT_EQ(std::string::npos, once.terminal().find('^')) << once.tail();
    }
    finish = false;
    {
        std::vector<std::string> quietArgs = args;
        quietArgs.insert(quietArgs.begin() + 2, "--quiet");
        OnTerminal quiet(quietArgs);
        // Nothing is drawn: once the terminal echoes no control characters, the handler is in place.
        for (int i = 0; i < 100 && quiet.echoesControl(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        quiet.interrupt();
        ASSERT_TRUE(quiet.waitFor(note)) << quiet.tail();
        finish = true;
        EXPECT_EQ(0, quiet.status()) << quiet.tail();
        EXPECT_EQ("success\n", quiet.out());
    }
    finish = false;
    {
        OnTerminal twice(args);
        ASSERT_TRUE(twice.waitFor("move 1/1")) << twice.tail();
        twice.interrupt();
        ASSERT_TRUE(twice.waitFor(note)) << twice.tail();
        twice.interrupt();
        EXPECT_EQ(130, twice.status()) << twice.tail();
        EXPECT_TRUE(twice.echoesControl());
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
