// The threads of a process that stopped answering, described for the soak's report.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Soak.h"

namespace Soak {

namespace {

// Builds a text report on another process's threads from two sources: the files under
// /proc/<pid>/task and a gdb run as a child process. threadStacks collects the kernel's part, then
// gdb's, and joins them. Failures end up as text in the report or as a missing gdb part, so the
// caller gets a string whatever happened. childrenOf is separate but walks the same per-thread
// directories through readSmall.
constexpr std::size_t kMaxStackText = 256 * 1024;
constexpr int kDebuggerSeconds = 60;

// An error comes back as text in parentheses, so callers can print the result unchecked. The cap
// is tested before each read, so the text may pass it by less than one buffer.
std::string readSmall(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("(") + std::strerror(errno) + ")";
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while (text.size() < kMaxStackText && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    if (n < 0) text += std::string("(") + std::strerror(errno) + ")";
    close(fd);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Empty elements of PATH are skipped. With "/usr/bin:/bin" the steps are 0 to 8, then 9 to 13; at
// becomes 14, past the size, and the loop ends.
std::string debuggerPath() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/gdb";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

// gdb's backtrace of every thread, or "" when it cannot be had (no gdb, no attach).
std::string debuggerStacks(pid_t pid, const std::string& built) {
    const std::string gdb = debuggerPath();
    if (gdb.empty()) return {};
    int out[2];
    // Both ends close on exec, but the copies dup2 makes do not: gdb keeps just its output and
    // error streams, and their closing ends the read loop below.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    const std::string target = std::to_string(pid);
    // The program through /proc unless named: the process may see it at a path this one does
    // not. A stripped program's debug information is found beside the program named.
    const std::string program = built.empty() ? "/proc/" + target + "/exe" : built;
    const pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // With an empty input gdb cannot wait for an answer from a terminal.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execl(gdb.c_str(), "gdb", "-nx", "-batch", "-ex", "set pagination off", "-ex", "thread apply all bt",
              program.c_str(), target.c_str(), static_cast<char*>(nullptr));
        // Leaves without running the parent's exit handlers or flushing its copied buffers. The
        // output then has no frames, so the caller gets "".
        _exit(127);
    }
    // While the parent held this end open, read would never report the end of the output.
    close(out[1]);
    std::string text;
    // One deadline for the whole run: the time left is computed anew before each poll, so output
    // that trickles in does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDebuggerSeconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
            // What was read so far is kept. The kill also lets the waitpid below return.
            kill(child, SIGKILL);
            text += "\n(gdb took too long)";
            break;
        }
        char buffer[8192];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        // Past the cap the output is still read but dropped; otherwise gdb would block on a full
        // pipe until the deadline.
        if (text.size() < kMaxStackText) text.append(buffer, std::size_t(n));
    }
    close(out[0]);
    int status = 0;
    // Reaps the child so that no zombie stays. Its status is not used: the text alone decides.
    waitpid(child, &status, 0);
    // Without the frames of any thread it explains nothing: the kernel's view is used instead.
    if (text.find("Thread ") == std::string::npos || text.find("#0") == std::string::npos) return {};
    return text;
}

// What the kernel shows of each thread: its name, state, the call it waits in and its stack.
std::string kernelStacks(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(base.c_str());
    if (!tasks) return "(" + base + ": " + std::strerror(errno) + ")\n";
    std::vector<std::string> ids;
    while (const dirent* d = readdir(tasks))
        if (d->d_name[0] != '.') ids.emplace_back(d->d_name);
    closedir(tasks);
    // Sorted as numbers, since as text "10" would come before "9".
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return std::strtol(a.c_str(), nullptr, 10) < std::strtol(b.c_str(), nullptr, 10);
    });
    std::string text;
    for (const std::string& id : ids) {
        const std::string dir = base + "/" + id;
        const std::string stat = readSmall(dir + "/stat");
        // A thread's name may itself hold spaces and parentheses, so the last one is sought. In
        // "42 (a b) S 1" it is at 7 and the state letter at 9.
        const std::size_t close = stat.rfind(')');
        // A read error such as "(No such process)" ends with the parenthesis, so nothing follows
        // it and the whole text is shown as the state.
        const std::string state =
            close == std::string::npos || close + 2 >= stat.size() ? stat : stat.substr(close + 2, 1);
        text += "thread " + id + " (" + readSmall(dir + "/comm") + ") state " + state + ", waits in " +
                readSmall(dir + "/wchan") + ", system call " + readSmall(dir + "/syscall") + "\n";
        std::string stack = readSmall(dir + "/stack");
        // Indents each line under its thread; an empty stack adds nothing, an unreadable one a
        // single line with the reason.
        for (std::size_t at = 0; at < stack.size();) {
            const std::size_t end = std::min(stack.find('\n', at), stack.size());
            text += "    " + stack.substr(at, end - at) + "\n";
            at = end + 1;
        }
    }
    return text;
}

}  // namespace

// The kernel lists children under the thread that started them, so every thread's list is read.
// The result is empty when the process is gone.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(base.c_str());
    if (!tasks) return children;
    while (const dirent* d = readdir(tasks)) {
        if (d->d_name[0] == '.') continue;
        const std::string list = readSmall(base + "/" + d->d_name + "/children");
        for (std::size_t at = 0; at < list.size();) {
            char* end = nullptr;
            const long child = std::strtol(list.c_str() + at, &end, 10);
            // No number here: the list has ended, or it is readSmall's error text, which starts
            // with a parenthesis.
            if (end == list.c_str() + at) break;
            if (child > 0) children.push_back(pid_t(child));
            at = std::size_t(end - list.c_str());
        }
    }
    closedir(tasks);
    return children;
}

std::string threadStacks(pid_t pid, const std::string& program) {
    // The kernel's view first: gdb's attach interrupts every wait.
    const std::string kernel = kernelStacks(pid);
    // May take up to kDebuggerSeconds before the report is ready.
    const std::string debugger = debuggerStacks(pid, program);
    return "what the kernel shows:\n" + kernel +
           (debugger.empty() ? std::string("(no stacks from gdb)\n") : "gdb:\n" + debugger + "\n");
}

}  // namespace Soak
