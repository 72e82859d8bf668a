// Signature verification speed: a signed 50 MB executable (a real program padded with random
// bytes, which the loader ignores) verified uncached, with a whole-code directory (version 1, one
// stream) and a chunked one (version 2, several threads), next to plain OpenSSL SHA-256 of the
// same bytes; the same with the file dropped from the page cache before each iteration; and the
// cached verification of a running instance through ProcessVerifier.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CodeSign/CodeExtent.h"
#include "CodeSign/ProcessVerifier.h"
#include "CodeSign/SigningIdentity.h"
#include "CodeSign/Verifier.h"
#include "Platform/Fd.h"

extern char** environ;

namespace {

constexpr std::size_t kExecutableSize = 50 << 20;

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The signed 50 MB executable with code directory `version` (1 or 2), written once per run.
const std::string& signedExecutable(int version = 2) {
    static const std::string code = [] {
        std::string bytes = readFile(CODESIGN_BENCH_CHILD);
        std::mt19937_64 random(42);
        while (bytes.size() < kExecutableSize) {
            const std::uint64_t word = random();
            bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
        }
        return bytes;
    }();
    const auto write = [](CodeSign::CodeDirectoryVersion v, const char* name) {
        const CodeSign::SigningIdentity identity(readFile(CODESIGN_DEV_SIGNING_KEY),
                                                 readFile(CODESIGN_DEV_SIGNING_CHAIN));
        const std::string file = std::string(CODESIGN_BENCH_SCRATCH) + "/" + name;
        ::unlink(file.c_str());
        std::ofstream(file, std::ios::binary) << identity.sign(code, "com.kolvane.bench", v);
        ::chmod(file.c_str(), 0755);
        // On disk, so that dropping it from the page cache drops every page.
        Platform::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) throw std::runtime_error("fsync " + file);
        return file;
    };
    static const std::string whole = write(CodeSign::CodeDirectoryVersion::whole, "signed-50mb-v1");
    static const std::string chunked = write(CodeSign::CodeDirectoryVersion::chunked, "signed-50mb-v2");
    return version == 1 ? whole : chunked;
}

Platform::Fd openExecutable(int version = 2) {
    Platform::Fd fd(::open(signedExecutable(version).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("open " + signedExecutable(version));
    return fd;
}

// Drops the file's pages from the page cache (outside the timed part), for the cold rows.
void dropFromCache(benchmark::State& state, int fd) {
    state.PauseTiming();
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) state.SkipWithError("posix_fadvise");
    state.ResumeTiming();
}

std::uint64_t codeLength(int fd) { return CodeSign::codeExtent(fd).codeLength; }

// The baseline: OpenSSL SHA-256 of the code bytes, read with pread in 1 MiB chunks.
// state.range(0): 1 = the file is dropped from the page cache before each iteration.
void BM_Sha256Pread(benchmark::State& state) {
    const Platform::Fd fd = openExecutable();
    const std::uint64_t length = codeLength(fd.get());
    std::vector<unsigned char> buffer(1 << 20);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    for (auto _ : state) {
        if (state.range(0)) dropFromCache(state, fd.get());
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        for (std::uint64_t offset = 0; offset < length;) {
            const auto chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
            if (::pread(fd.get(), buffer.data(), chunk, static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(chunk))
                state.SkipWithError("pread");
            EVP_DigestUpdate(md, buffer.data(), chunk);
            offset += chunk;
        }
        unsigned char digest[32];
        EVP_DigestFinal_ex(md, digest, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

// The floor: SHA-256 of the same bytes already in memory.
void BM_Sha256InMemory(benchmark::State& state) {
    const std::string bytes = readFile(signedExecutable().c_str());
    for (auto _ : state) {
        unsigned char digest[32];
        EVP_Digest(bytes.data(), kExecutableSize, digest, nullptr, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExecutableSize));
}

// state.range(0): code directory version; state.range(1): 1 = dropped from the page cache first.
void BM_VerifyFileUncached(benchmark::State& state) {
    const Platform::Fd fd = openExecutable(static_cast<int>(state.range(0)));
    const CodeSign::Verifier& verifier = CodeSign::Verifier::builtIn();
    for (auto _ : state) {
        if (state.range(1)) dropFromCache(state, fd.get());
        std::string error;
        const auto facts = verifier.verifyFile(fd.get(), &error);
        if (!facts) state.SkipWithError(error.c_str());
        if (facts && facts->codeDirectoryVersion != state.range(0)) state.SkipWithError("wrong version");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * codeLength(fd.get())));
}

// A running instance of the signed executable, stopped at the end of the benchmark.
class RunningExecutable {
public:
    RunningExecutable() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Platform::Fd readEnd(fds[0]);
        input_.reset(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
        char* argv[] = {const_cast<char*>(signedExecutable().c_str()), nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunningExecutable() {
        input_.reset();
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    Platform::Fd input_;
};

// A cached verification of a running process as the daemon makes it: /proc/<pid>/exe opened
// (by the core), then verified (by the front).
void BM_VerifyExecutableCached(benchmark::State& state) {
    const RunningExecutable process;
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    const std::string exe = "/proc/" + std::to_string(process.pid()) + "/exe";
    std::string error;
    const auto verify = [&] {
        const Platform::Fd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
        if (!verifier.verifyExecutable(fd.get(), &error)) state.SkipWithError(error.c_str());
    };
    verify();
    for (auto _ : state) verify();
}

BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Pread)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyFileUncached)
    ->ArgNames({"version", "cold"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VerifyExecutableCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
