// Chunks are handed out one at a time from a shared counter, so a slow thread delays the result
// by at most one chunk. Helper threads are started per call (nothing stays behind when the
// process idles) and only for code of more than one chunk.
#include "Chunks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "Io.h"
#include "OpenSsl.h"

namespace CodeSign::Chunks {
namespace {

static_assert(Format::kChunkSize % Io::kStreamChunk == 0, "reads never cross a chunk boundary");

using Md = std::unique_ptr<EVP_MD, Ssl::Deleter<EVP_MD_free>>;

// Helpers running in the whole process for all callers.
std::atomic<unsigned> helpersInUse{0};

unsigned threadLimit() {
    cpu_set_t set;
    unsigned cpus = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return std::clamp(cpus, 1u, kMaxThreads);
}

// Takes up to `wanted` helpers from the process's budget; returns how many were granted.
unsigned takeHelpers(unsigned wanted) {
    const unsigned budget = threadLimit() - 1;
    unsigned inUse = helpersInUse.load();
    for (;;) {
        const unsigned granted = std::min(wanted, budget > inUse ? budget - inUse : 0u);
        if (granted == 0) return 0;
        if (helpersInUse.compare_exchange_weak(inUse, inUse + granted)) return granted;
    }
}

void returnHelpers(unsigned count) { helpersInUse.fetch_sub(count); }

class Job {
public:
    Job(int fd, std::uint64_t length, const EVP_MD* md, std::vector<Format::Digest>& hashes)
        : fd_(fd), length_(length), md_(md), hashes_(hashes) {}

    // Hashes chunks until none is left or one failed.
    void work() {
        Ssl::MdCtx ctx(EVP_MD_CTX_new());
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[Io::kStreamChunk]);
        if (!ctx || !buffer) return fail(ENOMEM);
        for (;;) {
            const std::size_t index = next_.fetch_add(1);
            if (index >= hashes_.size() || error_.load() != 0) return;
            if (const int err = hashChunk(ctx.get(), buffer.get(), index)) return fail(err);
        }
    }
    int error() const { return error_.load(); }

private:
    int hashChunk(EVP_MD_CTX* ctx, unsigned char* buffer, std::size_t index) {
        const std::uint64_t start = std::uint64_t{index} << Format::kChunkShift;
        const std::uint64_t end = std::min(length_, start + Format::kChunkSize);
        if (EVP_DigestInit_ex2(ctx, md_, nullptr) != 1) return ENOMEM;
        for (std::uint64_t offset = start; offset < end;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, Io::kStreamChunk));
            if (const int err = Io::readAt(fd_, buffer, piece, offset)) return err;
            if (EVP_DigestUpdate(ctx, buffer, piece) != 1) return ENOMEM;
            offset += piece;
        }
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx, hashes_[index].data(), &size) != 1 || size != sizeof(Format::Digest))
            return ENOMEM;
        return 0;
    }
    void fail(int err) {
        int none = 0;
        error_.compare_exchange_strong(none, err);
    }

    const int fd_;
    const std::uint64_t length_;
    const EVP_MD* const md_;
    std::vector<Format::Digest>& hashes_;
    std::atomic<std::size_t> next_{0};
    std::atomic<int> error_{0};
};

}  // namespace

int hashChunks(int fd, std::uint64_t length, std::vector<Format::Digest>& hashes) {
    hashes.assign(static_cast<std::size_t>(Format::chunkCount(length)), Format::Digest{});
    // Fetched once for all threads, not looked up again for every chunk.
    const Md md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    if (!md) return ENOMEM;
    Job job(fd, length, md.get(), hashes);
    const auto wanted = static_cast<unsigned>(
        std::min<std::size_t>(hashes.size() - (hashes.empty() ? 0 : 1), kMaxThreads - 1));
    std::vector<std::thread> helpers;
    helpers.reserve(wanted);  // before taking helpers: nothing below throws while they are held
    const unsigned granted = takeHelpers(wanted);
    for (unsigned i = 0; i < granted; ++i) {
        try {
            helpers.emplace_back([&job] {
                job.work();
                OPENSSL_thread_stop();
            });
        } catch (const std::system_error&) {
            break;  // fewer threads, same result
        }
    }
    returnHelpers(granted - static_cast<unsigned>(helpers.size()));
    job.work();
    for (std::thread& helper : helpers) helper.join();
    returnHelpers(static_cast<unsigned>(helpers.size()));
    return job.error();
}

std::optional<Format::Digest> digestOfHashes(const std::vector<Format::Digest>& hashes) {
    Format::Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(hashes.data(), hashes.size() * sizeof(Format::Digest), digest.data(), &size, EVP_sha256(),
                   nullptr) != 1 ||
        size != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace CodeSign::Chunks
