// Small helpers for the side-by-side benchmarks: wall-clock timing, medians, and running
// the standard tools that the helper's operations are measured against.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Bench {

inline double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a shell command line; aborts the benchmark when it fails.
inline void shell(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "benchmark command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A scratch directory on the disk (under /var/tmp), removed at the end.
class DiskDir {
public:
    DiskDir() {
        char templ[] = "/var/tmp/kolvane-bench-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::exit(1);
        path_ = templ;
    }
    ~DiskDir() { shell("rm -rf " + quoted(path_)); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void row(const char* what, double value, double baseline) {
    std::printf("  %-58s %9.1f ms   %5.2fx\n", what, value * 1000, baseline / value);
}

inline unsigned cores() { return std::thread::hardware_concurrency(); }

}  // namespace Bench
