// Peak memory of the file operations on one directory of 1,000,000 entries with 255-byte
// names: the growth of VmHWM (the process's peak resident size) over the run, measured in a
// child process per row. Run as root; it works in a private mount namespace on a tmpfs.
//   MemoryBench [entries]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Platform/FileOps.h"
#include "TestSupport.h"

namespace {

const Platform::Recheck allow = [](const Platform::PinnedParents&) { return std::nullopt; };

// A field of /proc/self/status in KiB.
long statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// One directory of `entries` empty files, each name 255 bytes long.
void makeWideDirectory(const std::string& dir, long entries) {
    TestSupport::makeDir(dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (long i = 0; i < entries; ++i) {
        std::string name = std::to_string(i);
        name.resize(255, 'n');
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file < 0) {
            std::perror("create");
            std::exit(1);
        }
        ::close(file);
    }
    ::close(fd);
}

// Runs `work` in a child; prints how far its peak resident size rose above where it started.
void row(const char* what, const std::function<void()>& work) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const long start = statusKiB("VmRSS");
        const double seconds = Bench::seconds(work);
        const long peak = statusKiB("VmHWM");
        std::printf("  %-62s %8.1f MiB  (%.1f s)\n", what, static_cast<double>(peak - start) / 1024, seconds);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    TestSupport::enterPrivateMountNamespace();
    TestSupport::Scratch from("size=1g,nr_inodes=0,mode=0755");
    TestSupport::Scratch to("size=1g,nr_inodes=0,mode=0755");
    const std::string tree = from.path() + "/Wide.app";
    makeWideDirectory(tree, entries);
    std::printf(
        "peak memory (growth of VmHWM) for one directory of %ld entries with 255-byte names, %u cores\n",
        entries, Bench::cores());
    row("Platform::chownTree, default threads",
        [&] { Platform::chownTree(tree, TestSupport::kUser, TestSupport::kUserGroup, allow); });
    row("8 chownTree at once (one user's 8 connections), default threads each", [&] {
        std::vector<std::thread> batches;
        for (int i = 0; i < 8; ++i)
            batches.emplace_back(
                [&] { Platform::chownTree(tree, TestSupport::kUser, TestSupport::kUserGroup, allow); });
        for (std::thread& batch : batches) batch.join();
    });
    row("Platform::move across file systems, default threads, with progress", [&] {
        Platform::Progress progress;
        Platform::move(tree, to.path() + "/Wide.app", allow, {.progress = &progress});
        std::printf("  (progress: %llu of %llu entries)\n",
                    static_cast<unsigned long long>(progress.entriesDone.load()),
                    static_cast<unsigned long long>(progress.entriesTotal.load()));
    });
}
