// The figures of record: every operation through the real daemon (socket, gate, service, pool),
// timed by a signed client from sending the request to its reply, each side by side in the
// same run with its standard tool and with what the hardware allows:
//
//   - chown of 100,001 entries (on the disk and on tmpfs) against `chown -R -P` and against
//     Platform::chownTree called in this process;
//   - moves tmpfs -> disk against `mv`, against the same copy in this process not made durable,
//     and against `dd conv=fsync` of one file of the same size (the durable write of its bytes);
//   - the install batch (move, chown, touch of 1,001 entries) against `sh -c` of the same lines;
//   - the Version round trip, and the same with the client and the user's front held on one
//     CPU (no wake-up of another CPU timed); the daemon's resident memory once everything ran.
//
// Runs as root inside tests/sandbox/sandbox.sh (see --help). The disk rows work in a scratch
// folder on the disk below /var/tmp, bound over /Applications for the daemon, and removed at
// the end; the moves start in alice's temporary folder (a tmpfs of its own).

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Harness.h"
#include "KolvaneClient/Client.h"
#include "Platform/FileOps.h"
#include "Platform/Testing.h"
#include "TestSupport.h"

namespace {

using namespace Bench;
using Batch = HelperShared::KolvaneHelperProtocol::Batch;

constexpr long kTmpfsMagic = 0x01021994;
const Platform::Recheck allow = [](const Platform::PinnedParents&) { return std::nullopt; };

const std::string kApplications = "/Applications";
const std::string kTemporary = "/var/folders/xy/T";  // alice's, a tmpfs of its own
const std::string kHome = "/home/alice";             // a tmpfs of the sandbox
const std::string kTemplates = "/run/kolvane-daemon-bench";

const char* const kRows[] = {"chown-disk", "chown-tmpfs", "move-10mb", "move-100mb", "move-1gb",
                             "file-1gb",   "batch",       "version",   "first-reply"};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- The client: alice's process, one connection, told what to send through a pipe ----

// Requests, one per line: "R" and the batch's operations, fields separated by tabs and
// operations by "\t;\t"; or "V <count>". Replies: "ok <seconds>" or "fail <message>".
std::string encode(const Batch& batch) {
    std::string line = "R";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i != 0) line += "\t;";
        for (const std::string& field : batch[i]) line += "\t" + field;
    }
    return line + "\n";
}

Batch decode(const std::string& line) {
    Batch batch(1);
    std::istringstream in(line.substr(2));
    for (std::string field; std::getline(in, field, '\t');) {
        if (field == ";")
            batch.emplace_back();
        else
            batch.back().push_back(field);
    }
    return batch;
}

// The daemon ends connections that stay quiet for minutes, and a row's trees can take that
// long to make: after a pause this long the client connects again (untimed) before it sends.
constexpr std::chrono::seconds kMaxQuiet{60};

int clientLoop(FILE* requests, FILE* replies) {
    auto connect = [] {
        KolvaneClient::Client fresh = KolvaneClient::Client::connect();
        (void)fresh.version();  // the call every process makes once before its first Run
        return fresh;
    };
    std::optional<KolvaneClient::Client> connection(connect());
    auto last = std::chrono::steady_clock::now();
    char* line = nullptr;
    std::size_t size = 0;
    for (ssize_t n; (n = ::getline(&line, &size, requests)) > 0;) {
        std::string request(line, static_cast<std::size_t>(n - 1));
        try {
            if (std::chrono::steady_clock::now() - last > kMaxQuiet) {
                connection.reset();
                connection.emplace(connect());
            }
            KolvaneClient::Client& helper = *connection;
            if (request.rfind("V ", 0) == 0) {
                std::vector<double> times;
                for (long i = std::stol(request.substr(2)); i > 0; --i)
                    times.push_back(seconds([&] { (void)helper.version(); }));
                std::fprintf(replies, "ok %.9f\n", median(times));
            } else if (request.rfind("F ", 0) == 0) {
                // A new connection each time, from connect to its first Version reply; the
                // one open meanwhile keeps the daemon's state for this user as a client would.
                std::vector<double> times;
                for (long i = std::stol(request.substr(2)); i > 0; --i)
                    times.push_back(seconds([&] { (void)KolvaneClient::Client::connect().version(); }));
                std::fprintf(replies, "ok %.9f\n", median(times));
            } else {
                const Batch batch = decode(request);
                KolvaneClient::RunResult result;
                const double t = seconds([&] { result = helper.run(batch); });
                if (result.success)
                    std::fprintf(replies, "ok %.9f\n", t);
                else
                    std::fprintf(replies, "fail %s\n", result.message.value_or("(no message)").c_str());
            }
        } catch (const std::exception& e) {
            std::fprintf(replies, "fail %s\n", e.what());
        }
        std::fflush(replies);
        last = std::chrono::steady_clock::now();
    }
    std::free(line);
    return 0;
}

class Client {
public:
    Client() {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) fail("pipe2");
        child_.emplace(E2e::spawnAs(E2e::kAlice, [down, up] {
            ::close(down[1]);
            ::close(up[0]);
            return clientLoop(::fdopen(down[0], "r"), ::fdopen(up[1], "w"));
        }));
        ::close(down[0]);
        ::close(up[1]);
        requests_ = ::fdopen(down[1], "w");
        replies_ = ::fdopen(up[0], "r");
    }
    ~Client() {
        std::fclose(requests_);
        std::fclose(replies_);
        (void)child_->waitFor(E2e::Seconds(10));
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Seconds from the request's sending to its reply; a failed batch ends the benchmark.
    double run(const Batch& batch) { return ask(encode(batch)); }
    // The median of `count` Version round trips.
    double version(long count) { return ask("V " + std::to_string(count) + "\n"); }
    // The median of `count` first Version replies of new connections.
    double firstReply(long count) { return ask("F " + std::to_string(count) + "\n"); }
    pid_t pid() const { return child_->pid(); }

private:
    double ask(const std::string& request) {
        std::fputs(request.c_str(), requests_);
        std::fflush(requests_);
        char buffer[4096];
        if (!std::fgets(buffer, sizeof buffer, replies_)) fail("the client ended");
        if (std::strncmp(buffer, "ok ", 3) != 0) fail("the daemon refused " + request + ": " + buffer);
        return std::strtod(buffer + 3, nullptr);
    }
    std::optional<E2e::Child> child_;
    FILE* requests_ = nullptr;
    FILE* replies_ = nullptr;
};

// The daemon and alice's client of it; restarted for the rows that time a fresh daemon.
class Session {
public:
    explicit Session(std::string program) : program_(std::move(program)) { start(); }
    ~Session() { stop(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    double run(const Batch& batch) {
        freshen();
        return note(client_->run(batch));
    }
    double version(long count) {
        freshen();
        return note(client_->version(count));
    }
    double firstReply(long count) {
        freshen();
        return note(client_->firstReply(count));
    }
    pid_t pid() const { return daemon_->pid(); }
    pid_t clientPid() const { return client_->pid(); }
    // A new daemon process (as socket activation starts one after an idle exit) and a new
    // client, which makes its one Version call before the next request is timed.
    void restart() {
        stop();
        start();
    }

private:
    // After a long pause (a row's trees are being made) the daemon may have ended itself as
    // idle, as it does after two minutes; socket activation would start a new one, so this
    // does too, untimed, before the next request.
    void freshen() {
        if (std::chrono::steady_clock::now() - last_ > kMaxQuiet) restart();
    }
    double note(double seconds) {
        last_ = std::chrono::steady_clock::now();
        return seconds;
    }
    void start() {
        daemon_.emplace(E2e::startDaemon({}, program_));
        client_.emplace();
        (void)client_->version(1);
        last_ = std::chrono::steady_clock::now();
    }
    void stop() {
        client_.reset();
        if (!daemon_) return;
        ::kill(daemon_->pid(), SIGTERM);
        (void)daemon_->waitFor(E2e::Seconds(10));
        daemon_.reset();
    }
    std::string program_;
    std::optional<E2e::Child> daemon_;
    std::optional<Client> client_;
    std::chrono::steady_clock::time_point last_;
};

// ---- Reporting ----

struct Variant {
    std::string label;
    std::function<double()> timed;  // one sample, in seconds
};

struct Samples {
    std::vector<std::vector<double>> times;
};

void report(const std::string& title, const std::vector<Variant>& variants, const Samples& s,
            const std::string& loadBefore, const std::vector<std::pair<std::string, std::size_t>>& ratios) {
    std::printf("\n%s (median of %zu; load average %s before, %s after)\n", title.c_str(), s.times[0].size(),
                loadBefore.c_str(), loadAverage().c_str());
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const auto [lo, hi] = std::minmax_element(s.times[v].begin(), s.times[v].end());
        std::printf("  %-52s %10.1f ms  (%.1f-%.1f)", variants[v].label.c_str(), median(s.times[v]) * 1000,
                    *lo * 1000, *hi * 1000);
        // For the daemon's row: how many times faster than a tool, or its time over another's.
        if (v == 0)
            for (const auto& [name, index] : ratios)
                std::printf("  %.2fx %s",
                            name.rfind("faster", 0) == 0 ? median(s.times[index]) / median(s.times[0])
                                                         : median(s.times[0]) / median(s.times[index]),
                            name.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

Samples sample(std::vector<Variant>& variants, int repetitions,
               const std::function<void(std::size_t)>& before,
               const std::function<void(std::size_t)>& after) {
    Samples s{std::vector<std::vector<double>>(variants.size())};
    for (int r = 0; r < repetitions; ++r) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
            before(v);
            s.times[v].push_back(variants[v].timed());
            after(v);
        }
    }
    return s;
}

// ---- Rows ----

// 1 + 1,000 directories + 99,000 files = 100,001 entries.
void chownRow(Session& client, const std::string& where, const std::string& parent, int repetitions) {
    const std::string tree = parent + "/Chown.app";
    TestSupport::makeTree(tree, 1000, 99, 0, E2e::kAlice.uid, E2e::kAlice.gid);
    uid_t owner = E2e::kAlice.uid;
    auto next = [&] { return owner = owner == E2e::kAlice.uid ? E2e::kBob.uid : E2e::kAlice.uid; };
    std::vector<Variant> variants = {
        {"daemon: chown (signed client, send to reply)",
         [&] {
             owner = E2e::kAlice.uid;
             return client.run({{"chown", tree}});
         }},
        {"daemon: chown, the first request of a fresh daemon",
         [&] {
             owner = E2e::kAlice.uid;
             return client.run({{"chown", tree}});
         }},
        {"chown -R -P",
         [&] {
             const uid_t to = next();
             return seconds([&] {
                 shell("chown -R -P " + std::to_string(to) + ":" + std::to_string(to) + " " + quoted(tree));
             });
         }},
        {"Platform::chownTree in this process",
         [&] {
             const uid_t to = next();
             return seconds([&] { Platform::chownTree(tree, to, to, allow); });
         }},
    };
    // Every sample changes every entry. The daemon gives the tree to alice, and a bundle in
    // /Applications only if it is alice's: before it, the tree is bob's below its root.
    auto before = [&](std::size_t v) {
        if (v == 1) client.restart();
        if (v <= 1) {
            if (owner == E2e::kAlice.uid) Platform::chownTree(tree, E2e::kBob.uid, E2e::kBob.gid, allow);
            if (::lchown(tree.c_str(), E2e::kAlice.uid, E2e::kAlice.gid) != 0) fail("lchown " + tree);
            owner = E2e::kBob.uid;
        }
        ::sync();
    };
    const std::string load = loadAverage();
    const Samples s = sample(variants, repetitions, before, [](std::size_t) {});
    report("chown of 100,001 entries, " + where, variants, s, load,
           {{"faster than chown -R -P;", 2}, {"the library's time", 3}});
    shell("rm -rf " + quoted(tree));
}

// How long one move spends in each of its named steps, read from its progress counters by a
// thread that polls them every 20 us: [0] copy, [1] making the copy durable, confirming the
// source and publishing, [2] removing the source.
struct PhaseClock {
    std::vector<double> phases[3];

    double timedMove(const std::string& source, const std::string& destination, Platform::MoveOptions options,
                     bool durable = true) {
        using Clock = std::chrono::steady_clock;
        using Phase = Platform::Progress::Phase;
        Platform::Progress progress;
        options.progress = &progress;
        std::atomic<bool> done{false};
        Clock::time_point entered[3] = {};
        std::thread poller([&] {
            Phase seen = Phase::Unnamed;
            while (!done.load(std::memory_order_acquire)) {
                const Phase now = progress.phase.load(std::memory_order_relaxed);
                if (now != seen && now != Phase::Unnamed) entered[static_cast<int>(now) - 1] = Clock::now();
                seen = now;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        const Clock::time_point start = Clock::now();
        try {
            if (durable)
                Platform::move(source, destination, allow, options);
            else
                Platform::testing::moveNotDurable(source, destination, allow, options);
        } catch (...) {
            done = true;
            poller.join();
            throw;
        }
        const Clock::time_point end = Clock::now();
        done = true;
        poller.join();
        const auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        if (entered[0] != Clock::time_point{} && entered[1] != Clock::time_point{} &&
            entered[2] != Clock::time_point{}) {
            phases[0].push_back(ms(entered[0], entered[1]));
            phases[1].push_back(ms(entered[1], entered[2]));
            phases[2].push_back(ms(entered[2], end));
        }
        return std::chrono::duration<double>(end - start).count();
    }

    void print(const char* what) const {
        if (phases[0].empty()) return;
        static const char* const kNames[] = {"copy", "to disk, confirm, publish", "source removal"};
        std::printf("  phases of %s:", what);
        for (int p = 0; p < 3; ++p) {
            const auto [lo, hi] = std::minmax_element(phases[p].begin(), phases[p].end());
            std::printf("%s %s %.1f ms (%.1f-%.1f)", p == 0 ? "" : ";", kNames[p], median(phases[p]), *lo,
                        *hi);
        }
        std::printf("\n");
    }
};

struct Shape {
    std::string label;
    int dirs;  // 0: one file of `bytes`
    int files;
    std::size_t bytes;
    std::size_t total() const { return dirs == 0 ? bytes : bytes * static_cast<std::size_t>(dirs * files); }
};

void moveRow(Session& client, const Shape& shape, int repetitions) {
    const std::string name = shape.dirs == 0 ? "Big.app" : "Tree.app";
    const std::string made = kTemplates + "/" + name;
    const std::string source = kTemporary + "/" + name;
    const std::string destination = kApplications + "/" + name;
    const std::string floorFile = kApplications + "/floor";
    if (shape.dirs == 0)
        TestSupport::writeFile(made, std::string(shape.bytes, 'b'), 0644, E2e::kAlice.uid, E2e::kAlice.gid);
    else
        TestSupport::makeTree(made, shape.dirs, shape.files, shape.bytes, E2e::kAlice.uid, E2e::kAlice.gid);
    const std::size_t megabytes = shape.total() / 1'000'000;
    PhaseClock durable;
    PhaseClock notDurable;
    std::vector<Variant> variants = {
        {"daemon: move (signed client, send to reply)",
         [&] {
             return client.run({{"move", source, destination}});
         }},
        {"mv", [&] { return seconds([&] { shell("mv " + quoted(source) + " " + quoted(destination)); }); }},
        {"Platform::move in this process, durable",
         [&] { return durable.timedMove(source, destination, {.user = E2e::kAlice.uid}); }},
        {"floor: the same copy not made durable",
         [&] {
             return notDurable.timedMove(source, destination, {.user = E2e::kAlice.uid}, /*durable=*/false);
         }},
        {"floor: dd conv=fsync of " + std::to_string(megabytes) + " MB",
         [&] {
             return seconds([&] {
                 shell("dd if=/dev/zero of=" + quoted(floorFile) +
                       " bs=1000000 count=" + std::to_string(megabytes) + " conv=fsync status=none");
             });
         }},
    };
    // What this disk takes to make the same files durable when the kernel writes them back in
    // its own order: a copy by cp, then one sync. Not a floor (cp copies with one thread), but
    // it shows the disk's time for that many small files.
    if (shape.dirs != 0)
        variants.push_back({"reference: cp -a, then sync", [&] {
                                return seconds([&] {
                                    shell("cp -a " + quoted(source) + " " + quoted(destination) + " && sync");
                                });
                            }});
    auto before = [&](std::size_t) {
        shell("cp -a " + quoted(made) + " " + quoted(source));
        ::sync();  // nothing of an earlier sample left to write back
    };
    auto after = [&](std::size_t) {
        shell("rm -rf " + quoted(destination) + " " + quoted(floorFile) + " " + quoted(source));
        ::sync();
    };
    const std::string load = loadAverage();
    const Samples s = sample(variants, repetitions, before, after);
    const double copy = median(s.times[3]);
    const double write = median(s.times[4]);
    const double floor = std::max(copy, write);
    report("move of " + shape.label + ", tmpfs -> disk", variants, s, load,
           {{"faster than mv;", 1}, {"the library's time", 2}});
    std::printf("  daemon / floor max(copy, durable write) = %.1f / %.1f ms = %.2fx (goal %s)\n",
                median(s.times[0]) * 1000, floor * 1000, median(s.times[0]) / floor,
                shape.dirs == 0 ? "<= 1.1x the durable write" : "<= 1.3x");
    if (shape.dirs == 0) std::printf("  daemon / durable write = %.2fx\n", median(s.times[0]) / write);
    durable.print("the durable move in this process");
    notDurable.print("the move not made durable");
    shell("rm -rf " + quoted(made));
}

// The install batch: move of a fresh 1,001-entry bundle (10 directories of 99 files of
// 4 KiB) from alice's temporary folder into /Applications, chown, touch.
void batchRow(Session& client, int repetitions) {
    const std::string made = kTemplates + "/Install.app";
    const std::string source = kTemporary + "/Install.app";
    const std::string destination = kApplications + "/Install.app";
    TestSupport::makeTree(made, 10, 99, 4096, E2e::kAlice.uid, E2e::kAlice.gid);
    std::vector<Variant> variants = {
        {"daemon: move + chown + touch (one batch)",
         [&] {
             return client.run(
                 {{"move", source, destination}, {"chown", destination}, {"touch", destination}});
         }},
        {"sh -c 'mv && chown -R && touch'",
         [&] {
             return seconds([&] {
                 shell("mv " + quoted(source) + " " + quoted(destination) + " && chown -R 61001:61001 " +
                       quoted(destination) + " && touch " + quoted(destination));
             });
         }},
    };
    auto before = [&](std::size_t) {
        shell("cp -a " + quoted(made) + " " + quoted(source));
        ::sync();
    };
    auto after = [&](std::size_t) {
        shell("rm -rf " + quoted(destination) + " " + quoted(source));
        ::sync();
    };
    const std::string load = loadAverage();
    const Samples s = sample(variants, repetitions * 5, before, after);
    report("install batch of 1,001 entries, tmpfs -> disk", variants, s, load, {{"faster than sh -c", 1}});
    shell("rm -rf " + quoted(made));
}

// The processes `pid`'s threads started (the daemon's: the users' fronts).
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return children;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/children");
        for (pid_t child; in >> child;) children.push_back(child);
    }
    ::closedir(dir);
    return children;
}

// Every thread of `pid` may run only on `cpus` (threads it starts later inherit that).
void confineTo(pid_t pid, const cpu_set_t& cpus) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) fail("list the threads of " + std::to_string(pid));
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (::sched_setaffinity(std::atoi(entry->d_name), sizeof cpus, &cpus) != 0 && errno != ESRCH)
            fail(std::string("sched_setaffinity: ") + std::strerror(errno));
    }
    ::closedir(dir);
}

void versionRow(Session& client, int repetitions) {
    std::vector<Variant> variants = {
        {"daemon: Version (open connection)", [&] { return client.version(1000); }}};
    const std::string load = loadAverage();
    const Samples s = sample(
        variants, repetitions, [](std::size_t) {}, [](std::size_t) {});
    std::printf("\nVersion round trip (median of %d runs of the median of 1,000 calls; load average %s)\n",
                repetitions, load.c_str());
    const auto [lo, hi] = std::minmax_element(s.times[0].begin(), s.times[0].end());
    std::printf("  %-52s %10.1f us  (%.1f-%.1f)\n", variants[0].label.c_str(), median(s.times[0]) * 1e6,
                *lo * 1e6, *hi * 1e6);

    // The same with the client and the process that answers it (the user's front; a daemon
    // without fronts answers itself) held on one CPU, after the samples above. Those mix round
    // trips on one CPU with round trips in which each message waits for another CPU to wake
    // (an idle virtual CPU halts), in shares that follow where the scheduler happens to put
    // the two, so their median moves by more than a build changes. Here no message waits for a
    // wake-up: what is timed is the code's own work and two context switches.
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) fail("sched_getaffinity");
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) last = cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    std::vector<pid_t> answering = childrenOf(client.pid());
    if (answering.empty()) answering.push_back(client.pid());
    answering.push_back(client.clientPid());
    for (const pid_t pid : answering) confineTo(pid, one);
    std::vector<Variant> pinned = {
        {"daemon: Version, client and front on one CPU", [&] { return client.version(1000); }}};
    const Samples p = sample(
        pinned, repetitions, [](std::size_t) {}, [](std::size_t) {});
    for (const pid_t pid : answering) confineTo(pid, all);
    const auto [plo, phi] = std::minmax_element(p.times[0].begin(), p.times[0].end());
    std::printf("  %-52s %10.1f us  (%.1f-%.1f; CPU %d)\n", pinned[0].label.c_str(), median(p.times[0]) * 1e6,
                *plo * 1e6, *phi * 1e6, last);
    std::fflush(stdout);
}

void firstReplyRow(Session& client, int repetitions) {
    std::vector<Variant> variants = {
        {"daemon: first Version reply of a new connection", [&] { return client.firstReply(200); }}};
    const std::string load = loadAverage();
    const Samples s = sample(
        variants, repetitions, [](std::size_t) {}, [](std::size_t) {});
    std::printf(
        "\nFirst reply of a new connection (median of %d runs of the median of 200 connections; load "
        "average %s)\n",
        repetitions, load.c_str());
    std::printf("  %-52s %10.1f us\n", variants[0].label.c_str(), median(s.times[0]) * 1e6);
}

std::string statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "?";
}

int measure(const std::set<std::string>& rows, int repetitions, int largeRepetitions,
            const std::vector<std::string>& daemons);

int usage(FILE* to, int status) {
    std::fprintf(to,
                 "usage: daemon_bench [--repetitions N] [--large-repetitions N] [--rows ROW,...]\n"
                 "                    [--daemon PROGRAM]...\n"
                 "\n"
                 "Run as root inside the test sandbox:\n"
                 "  tests/sandbox/sandbox.sh BUILD/tests/bench/daemon_bench --repetitions 5\n"
                 "\n"
                 "  --repetitions N  samples of each variant, 1 to 100 (default 3; the batch takes 5N)\n"
                 "  --large-repetitions N  samples of the 1 GB rows (default: as --repetitions)\n"
                 "  --rows ROW,...   which rows, of: chown-disk chown-tmpfs move-10mb move-100mb\n"
                 "                   move-1gb file-1gb batch version first-reply (default: all)\n"
                 "  --daemon PROGRAM another build of the daemon, signed with this build's identity\n"
                 "                   (default: this build's; \"this\": this build's). Given more than once,\n"
                 "                   each row is measured with each daemon in turn, in the order given\n"
                 "  --help           print this text\n"
                 "\n"
                 "The disk rows use a scratch folder below /var/tmp, which must be on a disk (not tmpfs);\n"
                 "it is removed at the end.\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 3;
    int largeRepetitions = 0;  // 0: as many as the others
    std::set<std::string> rows(std::begin(kRows), std::end(kRows));
    std::vector<std::string> daemons;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(stdout, 0);
        if (i + 1 >= argc) return usage(stderr, 2);
        const std::string value = argv[++i];
        if (arg == "--repetitions" || arg == "--large-repetitions") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 100) return usage(stderr, 2);
            (arg == "--repetitions" ? repetitions : largeRepetitions) = static_cast<int>(n);
        } else if (arg == "--rows") {
            rows.clear();
            std::istringstream in(value);
            for (std::string row; std::getline(in, row, ',');) {
                if (std::find(std::begin(kRows), std::end(kRows), row) == std::end(kRows)) {
                    std::fprintf(stderr, "daemon_bench: unknown row '%s'\n", row.c_str());
                    return usage(stderr, 2);
                }
                rows.insert(row);
            }
        } else if (arg == "--daemon") {
            if (value == "this") {
                daemons.emplace_back();
                continue;
            }
            if (::access(value.c_str(), X_OK) != 0) fail("cannot run " + value + ": " + std::strerror(errno));
            daemons.push_back(value);
        } else {
            return usage(stderr, 2);
        }
    }
    if (::geteuid() != 0 || !std::getenv("KOLVANE_SANDBOX"))
        fail("run me as root through tests/sandbox/sandbox.sh (see --help)");

    try {
        if (daemons.empty()) daemons.emplace_back();
        return measure(rows, repetitions, largeRepetitions == 0 ? repetitions : largeRepetitions, daemons);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daemon_bench: %s\n", e.what());
        return 2;
    }
}

namespace {

// Scratch folders of runs that were killed (their lock is free) are removed; a running
// benchmark holds its own folder's lock until it ends.
constexpr const char* kScratchPattern = "/var/tmp/kolvane-daemon-bench.";

void removeAbandonedScratch() {
    DIR* dir = ::opendir("/var/tmp");
    if (!dir) return;
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = std::string("/var/tmp/") + entry->d_name;
        if (path.rfind(kScratchPattern, 0) != 0) continue;
        const Platform::Fd lock(::open((path + "/.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) abandoned.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : abandoned) shell("rm -rf " + quoted(path));
}

int measure(const std::set<std::string>& rows, int repetitions, int largeRepetitions,
            const std::vector<std::string>& daemons) {
    removeAbandonedScratch();
    std::string scratchName = std::string(kScratchPattern) + "XXXXXX";
    if (!::mkdtemp(scratchName.data())) fail(std::string("mkdtemp below /var/tmp: ") + std::strerror(errno));
    const std::string scratch = scratchName;
    const Platform::Fd lock(::open((scratch + "/.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) fail("lock " + scratch + ": " + std::strerror(errno));
    struct Cleanup {
        std::string scratch;
        ~Cleanup() {
            (void)::umount2(kApplications.c_str(), MNT_DETACH);
            (void)::umount2(kTemplates.c_str(), MNT_DETACH);
            shell("rm -rf " + quoted(scratch));
        }
    } cleanup{scratch};
    struct statfs disk {};
    if (::statfs(scratch.c_str(), &disk) != 0 || disk.f_type == kTmpfsMagic)
        fail("/var/tmp is not on a disk here: the disk rows would measure memory");
    if (::chmod(scratch.c_str(), 0755) != 0 ||
        ::mount(scratch.c_str(), kApplications.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail("bind " + scratch + " over " + kApplications + ": " + std::strerror(errno));
    if ((::mkdir(kTemplates.c_str(), 0755) != 0 && errno != EEXIST) ||
        ::mount("kolvane-bench", kTemplates.c_str(), "tmpfs", 0, "size=4g,nr_inodes=0,mode=0755") != 0)
        fail("tmpfs on " + kTemplates + ": " + std::strerror(errno));

    std::printf("daemon_bench: %u cores, disk file system type 0x%lx at %s, load average %s\n", cores(),
                static_cast<unsigned long>(disk.f_type), scratch.c_str(), loadAverage().c_str());
    const auto measureRow = [&](Session& client, const std::string& row) {
        if (row == "version") versionRow(client, repetitions);
        if (row == "first-reply") firstReplyRow(client, repetitions);
        if (row == "chown-disk") chownRow(client, "disk (ext4)", kApplications, repetitions);
        if (row == "chown-tmpfs") chownRow(client, "tmpfs", kHome, repetitions);
        if (row == "batch") batchRow(client, repetitions);
        if (row == "move-10mb") moveRow(client, {"1,011 entries / 10 MB", 10, 100, 10'000}, repetitions);
        if (row == "move-100mb") moveRow(client, {"10,101 entries / 100 MB", 100, 100, 10'000}, repetitions);
        if (row == "move-1gb")
            moveRow(client, {"101,001 entries / 1 GB", 1000, 100, 10'000}, largeRepetitions);
        if (row == "file-1gb") moveRow(client, {"one file of 1 GB", 0, 0, 1'000'000'000}, largeRepetitions);
    };
    const std::vector<std::string> order = {"version",   "first-reply", "chown-disk", "chown-tmpfs", "batch",
                                            "move-10mb", "move-100mb",  "move-1gb",   "file-1gb"};
    if (daemons.size() == 1) {
        Session client(daemons.front());
        for (const std::string& row : order)
            if (rows.count(row)) measureRow(client, row);
        if (rows.count("version")) versionRow(client, repetitions);
        std::printf("\ndaemon memory at the end, one connection open: VmRSS%s, VmHWM%s\n",
                    statusField(client.pid(), "VmRSS").c_str(), statusField(client.pid(), "VmHWM").c_str());
        return 0;
    }
    // Side by side: each row with each daemon in turn, a fresh daemon each time.
    for (const std::string& row : order) {
        if (!rows.count(row)) continue;
        for (const std::string& daemon : daemons) {
            Session client(daemon);
            std::printf("\n[daemon: %s]", daemon.empty() ? "this build's" : daemon.c_str());
            measureRow(client, row);
        }
    }
    return 0;
}

}  // namespace
