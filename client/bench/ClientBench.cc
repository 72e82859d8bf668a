// Side-by-side costs of talking to the helper:
//   - a Version round trip on an open connection against a raw Unix-socket ping-pong of the
//     same message sizes with an in-process echo peer;
//   - one install batch (move, chown, touch of a fresh 1,000-entry bundle) sent with the
//     client library, against spawning `sh -c` with the operations' shell renderings, and
//     against running kolvanectl (process start included).
// Needs a running helper and a directory layout its policy allows; see client/bench/README.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/PrivOp.h"
#include "KolvaneClient/Client.h"
#include "Platform/Fd.h"
#include "Varlink/FrameReader.h"
#include "Varlink/Varlink.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using HelperShared::PrivOp;
using KolvaneClient::Client;

constexpr int kBundleEntries = 1000;  // everything below the bundle directory
constexpr int kBundleSubdirectories = 10;

std::string env(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : std::move(fallback);
}

std::string socketPath() { return env("KOLVANE_BENCH_SOCKET", Client::defaultSocketPath()); }
std::string sourceDir() { return env("KOLVANE_BENCH_SOURCE_DIR", ""); }
std::string applicationsDir() { return env("KOLVANE_BENCH_APPLICATIONS", "/Applications"); }
std::string shellDir() { return env("KOLVANE_BENCH_SHELL_DIR", applicationsDir() + "/.bench-shell"); }
std::string kolvanectlPath() { return env("KOLVANE_BENCH_KOLVANECTL", KOLVANECTL_PATH); }

// ---- Round trips ----

std::string frame(std::string message) {
    message += '\0';
    return message;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads up to and including the next NUL; false at end of stream.
bool readFrame(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        if (std::memchr(buffer, '\0', static_cast<std::size_t>(n))) return true;
    }
}

// A peer that answers every NUL-terminated message with `reply`: what the helper does for
// Version, minus everything the helper does.
class EchoPeer {
public:
    explicit EchoPeer(std::string reply) : reply_(std::move(reply)) {
        char pattern[] = "/tmp/kolvane-bench.XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const std::string path = dir_ + "/echo.sock";
        listener_ = Platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_.get(), 1);
        thread_ = std::thread([this] {
            Platform::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            while (connection && readFrame(connection.get())) writeAll(connection.get(), reply_);
        });
        client_ = Platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::connect(client_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~EchoPeer() {
        client_.reset();
        thread_.join();
        fs::remove_all(dir_);
    }
    int fd() const { return client_.get(); }

private:
    std::string reply_;
    std::string dir_;
    Platform::Fd listener_;
    Platform::Fd client_;
    std::thread thread_;
};

void BM_RawUnixSocketRoundTrip(benchmark::State& state) {
    const std::string request = frame(Varlink::encodeVersionCall(HelperShared::HelperIDs::machService));
    EchoPeer peer(frame(Varlink::encodeVersionReply(HelperShared::HelperIDs::version)));
    for (auto _ : state) {
        writeAll(peer.fd(), request);
        if (!readFrame(peer.fd())) {
            state.SkipWithError("echo peer closed");
            break;
        }
    }
}
BENCHMARK(BM_RawUnixSocketRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The client's own share of a Version call: encoding, framing and decoding, no I/O.
void BM_ClientCodecVersionCall(benchmark::State& state) {
    const std::string reply = frame(Varlink::encodeVersionReply(HelperShared::HelperIDs::version));
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame(Varlink::encodeVersionCall(HelperShared::HelperIDs::machService)));
        Varlink::FrameReader reader;
        reader.append(reply);
        benchmark::DoNotOptimize(Varlink::decodeVersionReply(*reader.next()));
    }
}
BENCHMARK(BM_ClientCodecVersionCall)->Unit(benchmark::kMicrosecond);

std::optional<Client>& sharedClient(benchmark::State& state) {
    static std::optional<Client> client;
    if (!client) {
        try {
            client.emplace(Client::connect(socketPath()));
        } catch (const KolvaneClient::ClientError& error) {
            state.SkipWithError(error.what());
        }
    }
    return client;
}

void BM_HelperVersionRoundTrip(benchmark::State& state) {
    std::optional<Client>& client = sharedClient(state);
    if (!client) return;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(client->version());
        } catch (const KolvaneClient::ClientError& error) {
            state.SkipWithError(error.what());
            client.reset();
            break;
        }
    }
}
BENCHMARK(BM_HelperVersionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Install batch ----

// A fresh bundle of kBundleEntries entries below it: Contents, Contents/Resources, and
// small files spread over kBundleSubdirectories folders.
std::string makeBundle(const std::string& parent) {
    static std::atomic<int> counter{0};
    const std::string bundle =
        parent + "/Bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".app";
    const fs::path resources = fs::path(bundle) / "Contents" / "Resources";
    fs::create_directories(resources);
    int entries = 2;
    for (int d = 0; d < kBundleSubdirectories; ++d, ++entries)
        fs::create_directory(resources / std::to_string(d));
    for (int f = 0; entries < kBundleEntries; ++f, ++entries) {
        const fs::path file =
            resources / std::to_string(f % kBundleSubdirectories) / ("file" + std::to_string(f));
        Platform::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const char content[64] = "resource";
        if (!fd || ::write(fd.get(), content, sizeof content) != sizeof content)
            throw std::runtime_error("cannot create " + file.string());
    }
    return bundle;
}

std::string leaf(const std::string& path) { return fs::path(path).filename(); }

HelperShared::KolvaneHelperProtocol::Batch installBatch(const std::string& source,
                                                        const std::string& target) {
    return {PrivOp::move(source, target).wire(), PrivOp::chown(target).wire(), PrivOp::touch(target).wire()};
}

bool requireLayout(benchmark::State& state) {
    if (sourceDir().empty()) {
        state.SkipWithError(
            "set KOLVANE_BENCH_SOURCE_DIR to a folder the helper lets this user move bundles from");
        return false;
    }
    return true;
}

// Untimed: the helper moves the installed bundle back out (it is the user's now) and the
// user deletes it.
void removeInstalled(benchmark::State& state, Client& client, const std::string& installed) {
    const std::string out = sourceDir() + "/" + leaf(installed) + ".out.app";
    const KolvaneClient::RunResult result = client.run({PrivOp::move(installed, out).wire()});
    if (!result.success) state.SkipWithError(("cleanup: " + *result.message).c_str());
    fs::remove_all(out);
}

int spawnAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // kolvanectl prints "success"; keep the benchmark's table readable.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times `install(source, target)` of a fresh bundle into the applications folder, once per
// iteration; the bundle is removed again untimed. `install` returns nothing or what failed.
template <typename Install>
void timeInstalls(benchmark::State& state, Install install) {
    if (!requireLayout(state)) return;
    std::optional<Client>& client = sharedClient(state);  // for the untimed clean-up
    if (!client) return;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string source = makeBundle(sourceDir());
        const std::string target = applicationsDir() + "/" + leaf(source);
        state.ResumeTiming();

        const std::optional<std::string> failure = install(*client, source, target);

        state.PauseTiming();
        if (failure) {
            state.SkipWithError(failure->c_str());
            fs::remove_all(source);
            break;
        }
        removeInstalled(state, *client, target);
        state.ResumeTiming();
    }
}

std::optional<std::string> failureOf(const KolvaneClient::RunResult& result) {
    if (result.success) return std::nullopt;
    return result.message;
}

void BM_InstallViaClientLibrary(benchmark::State& state) {
    timeInstalls(state, [](Client& client, const std::string& source, const std::string& target) {
        return failureOf(client.run(installBatch(source, target)));
    });
}
BENCHMARK(BM_InstallViaClientLibrary)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same batch from a new connection each time, as kolvanectl sends it but without its
// process start: connect, the Version call a process makes before its first Run (and waits
// for), then the Run.
void BM_InstallViaClientLibraryNewConnection(benchmark::State& state) {
    timeInstalls(state, [](Client&, const std::string& source, const std::string& target) {
        try {
            return failureOf(Client::connect(socketPath()).run(installBatch(source, target)));
        } catch (const KolvaneClient::ClientError& error) {
            return std::optional<std::string>(error.what());
        }
    });
}
BENCHMARK(BM_InstallViaClientLibraryNewConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

// A new connection and its first call: admission, the sender's verification (from the
// cache: the benchmark's executable belongs to root) and the reply.
void BM_HelperConnectAndVersion(benchmark::State& state) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(Client::connect(socketPath()).version());
        } catch (const KolvaneClient::ClientError& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_HelperConnectAndVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The renderings name /usr/sbin/chown; systems that keep chown only in /usr/bin get that one.
std::string runnable(std::string line) {
    const std::string renderedChown = "/usr/sbin/chown ";
    if (line.rfind(renderedChown, 0) == 0 && ::access("/usr/sbin/chown", X_OK) != 0) {
        line.replace(0, renderedChown.size(), "/usr/bin/chown ");
    }
    return line;
}

void BM_InstallViaShell(benchmark::State& state) {
    if (!requireLayout(state)) return;
    const char* user = std::getenv("USER");
    const std::string owner = user && *user ? user : std::to_string(getuid());
    for (auto _ : state) {
        state.PauseTiming();
        const std::string source = makeBundle(sourceDir());
        const std::string target = shellDir() + "/" + leaf(source);
        std::string script;
        for (const auto& wire : installBatch(source, target)) {
            if (!script.empty()) script += " && ";
            script += runnable(PrivOp::fromWire(wire)->shell(owner));
        }
        state.ResumeTiming();

        const int status = spawnAndWait({"/bin/sh", "-c", script});

        state.PauseTiming();
        fs::remove_all(target);
        fs::remove_all(source);
        if (status != 0) {
            state.SkipWithError(("sh -c failed: " + script).c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InstallViaShell)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InstallViaKolvanectl(benchmark::State& state) {
    timeInstalls(state, [](Client&, const std::string& source, const std::string& target) {
        const int status = spawnAndWait({kolvanectlPath(), "--socket", socketPath(), "run", "move", source,
                                         target, "chown", target, "touch", target});
        return status == 0 ? std::nullopt : std::optional<std::string>("kolvanectl failed");
    });
}
BENCHMARK(BM_InstallViaKolvanectl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
