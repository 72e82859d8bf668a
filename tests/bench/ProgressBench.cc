// The price of progress replies: the same move of a large bundle across file systems through
// the real daemon, asked with and without progress, side by side in one run. Runs as root
// inside tests/sandbox/sandbox.sh:
//
//   progress_bench DAEMON [REPETITIONS [DIRECTORIES FILES-PER-DIRECTORY BYTES-PER-FILE]]
//
// The bundle (by default 1,000 directories of 100 files of 10,000 bytes: 100,000 files, 1 GB)
// is made once in alice's temporary folder (its own tmpfs); the client, this same signed
// binary running as alice on one connection, then moves it to /Applications (another tmpfs)
// and back, over and over. Samples alternate ABBA between the two kinds of call, so each kind
// moves in both directions equally often. Time is the client's, from the request to the reply.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KolvaneClient/Client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kAlice = 61001;
const std::string kTemporary = "/var/folders/xy/T/Bench.app";
const std::string kApplications = "/Applications/Bench.app";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "progress_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

void makeOwned(const std::string& path, bool directory, const std::string& content) {
    if (directory) {
        if (mkdir(path.c_str(), 0755) != 0) die("mkdir " + path);
        if (chown(path.c_str(), kAlice, kAlice) != 0) die("chown " + path);
        return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fchown(fd, kAlice, kAlice) != 0 || close(fd) != 0)
        die("write " + path);
}

struct Sample {
    bool withProgress;
    double seconds;
    long reports;
    long reportsWithTotals;  // of those, how many knew the totals
};

// As alice, on one connection: moves the bundle back and forth, `samples` times.
[[noreturn]] void client(int samples, int out) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 ||
        setresuid(kAlice, kAlice, kAlice) != 0)
        die("drop privileges");
    KolvaneClient::Client helper = KolvaneClient::Client::connect();
    for (int k = 0; k < samples; ++k) {
        const bool withProgress = k % 4 == 0 || k % 4 == 3;
        const bool there = k % 2 == 0;
        const HelperShared::KolvaneHelperProtocol::Batch batch = {
            {"move", there ? kTemporary : kApplications, there ? kApplications : kTemporary}};
        long reports = 0;
        long withTotals = 0;
        const auto t0 = Clock::now();
        const KolvaneClient::RunResult result =
            withProgress ? helper.run(batch,
                                      [&](const KolvaneClient::Client::Progress& p) {
                                          ++reports;
                                          if (p.entriesTotal != 0 && p.bytesTotal != 0) ++withTotals;
                                      })
                         : helper.run(batch);
        const Sample sample{withProgress, std::chrono::duration<double>(Clock::now() - t0).count(), reports,
                            withTotals};
        if (!result.success) {
            std::fprintf(stderr, "progress_bench: %s\n", result.message.value_or("").c_str());
            _exit(2);
        }
        if (write(out, &sample, sizeof sample) != sizeof sample) die("write");
    }
    _exit(0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: progress_bench DAEMON [REPETITIONS [DIRECTORIES FILES BYTES]]\n");
        return 2;
    }
    const char* daemon = argv[1];
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 6;
    const int dirs = argc > 5 ? std::atoi(argv[3]) : 1000;
    const int files = argc > 5 ? std::atoi(argv[4]) : 100;
    const std::size_t bytes = argc > 5 ? static_cast<std::size_t>(std::atol(argv[5])) : 10000;
    signal(SIGPIPE, SIG_IGN);

    const std::string content(bytes, 'k');
    makeOwned(kTemporary, true, "");
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = kTemporary + "/d" + std::to_string(d);
        makeOwned(dir, true, "");
        for (int f = 0; f < files; ++f) makeOwned(dir + "/f" + std::to_string(f), false, content);
    }
    sync();

    const pid_t helper = fork();
    if (helper < 0) die("fork");
    if (helper == 0) {
        execl(daemon, daemon, static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string socket = KolvaneClient::Client::defaultSocketPath();
    struct stat st {};
    for (int i = 0; i < 1000 && (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe2");
    const int samples = 2 * repetitions;
    const pid_t alice = fork();
    if (alice == 0) client(samples, pipeFds[1]);
    close(pipeFds[1]);
    std::vector<double> with, without;
    std::vector<long> reports;
    for (Sample s{}; read(pipeFds[0], &s, sizeof s) == sizeof s;) {
        std::printf("%-16s %7.3f s  %3ld progress replies, %3ld with the totals\n",
                    s.withProgress ? "with progress" : "without", s.seconds, s.reports, s.reportsWithTotals);
        (s.withProgress ? with : without).push_back(s.seconds);
        if (s.withProgress) reports.push_back(s.reports);
    }
    int status = 0;
    waitpid(alice, &status, 0);
    kill(helper, SIGTERM);
    waitpid(helper, nullptr, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        with.size() != static_cast<std::size_t>(repetitions)) {
        std::fprintf(stderr, "progress_bench: the client failed\n");
        return 2;
    }
    const double a = median(without), b = median(with);
    std::printf("\n%d x %d files of %zu bytes, %d samples of each kind, ABBA\n", dirs, files, bytes,
                repetitions);
    std::printf(
        "median without progress: %.3f s\nmedian with progress:    %.3f s (%.3fx; replies per call: "
        "%ld..%ld)\n",
        a, b, b / a, *std::min_element(reports.begin(), reports.end()),
        *std::max_element(reports.begin(), reports.end()));
    return 0;
}
