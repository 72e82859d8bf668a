// Verification of a running process: its executable is opened through /proc/<pid>/exe and the
// pidfd then proves the pid still names the same process, so a recycled pid cannot stand in for
// an exited one. Results are cached by the executable file's identity.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "CodeSign/CodeSign.h"
#include "Io.h"
#include "Platform/Fd.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace CodeSign {
namespace {

// The file's identity: a rewrite changes ctime (and usually size and mtime) even when the inode
// is reused, so a changed executable misses the cache.
struct FileKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;

    bool operator==(const FileKey& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.dev));
        for (const std::uint64_t v :
             {static_cast<std::uint64_t>(k.ino), static_cast<std::uint64_t>(k.size),
              static_cast<std::uint64_t>(k.mtime.tv_sec), static_cast<std::uint64_t>(k.mtime.tv_nsec),
              static_cast<std::uint64_t>(k.ctime.tv_sec), static_cast<std::uint64_t>(k.ctime.tv_nsec)})
            h = h * 1099511628211u ^ std::hash<std::uint64_t>{}(v);
        return h;
    }
};

std::nullopt_t fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return std::nullopt;
}

// Longest fdinfo text read; the "Pid:" line comes within the first few lines.
constexpr std::size_t kMaxFdinfoSize = 4096;

// The pid the pidfd refers to, from /proc/self/fdinfo (-1 once the process is gone), or nullopt.
std::optional<long> pidOfPidfd(int procFd, int pidfd) {
    const std::string path = "self/fdinfo/" + std::to_string(pidfd);
    Platform::Fd info(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) return std::nullopt;
    std::string text(kMaxFdinfoSize, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(info.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    const std::size_t at = text.find("\nPid:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + 5;
    while (start < text.size() && (text[start] == '\t' || text[start] == ' ')) ++start;
    long pid = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), pid);
    if (ec != std::errc() || end == text.data() + start || end == text.data() + text.size() || *end != '\n')
        return std::nullopt;
    return pid;
}

}  // namespace

struct ProcessVerifier::Impl {
    Impl(const Verifier& v, std::size_t c) : verifier(v), capacity(c) {}

    const Verifier& verifier;
    std::size_t capacity;
    Platform::Fd proc;

    using Entry = std::pair<FileKey, SigningFacts>;
    mutable std::mutex mutex;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<FileKey, std::list<Entry>::iterator, FileKeyHash> index;

    std::optional<SigningFacts> lookup(const FileKey& key) {
        std::lock_guard lock(mutex);
        const auto it = index.find(key);
        if (it == index.end()) return std::nullopt;
        lru.splice(lru.begin(), lru, it->second);
        return it->second->second;
    }

    void insert(const FileKey& key, const SigningFacts& facts) {
        std::lock_guard lock(mutex);
        if (index.count(key)) return;
        lru.emplace_front(key, facts);
        index.emplace(key, lru.begin());
        while (lru.size() > capacity) {
            index.erase(lru.back().first);
            lru.pop_back();
        }
    }
};

ProcessVerifier::ProcessVerifier(const Verifier& verifier, std::size_t cacheCapacity)
    : impl_(std::make_unique<Impl>(verifier, cacheCapacity == 0 ? 1 : cacheCapacity)) {
    impl_->proc.reset(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!impl_->proc) throw std::system_error(errno, std::generic_category(), "open /proc");
}

ProcessVerifier::~ProcessVerifier() = default;

std::size_t ProcessVerifier::cachedEntries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lru.size();
}

std::optional<SigningFacts> ProcessVerifier::verifyProcess(pid_t pid, int pidfd, std::string* error) {
    if (pid <= 0) return fail(error, "invalid process id");
    Platform::Fd ownPidfd;
    if (pidfd < 0) {
        ownPidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!ownPidfd) return fail(error, "cannot open pidfd: " + std::string(std::strerror(errno)));
        pidfd = ownPidfd.get();
    }

    const std::string exePath = std::to_string(pid) + "/exe";
    Platform::Fd exe(::openat(impl_->proc.get(), exePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe) return fail(error, "cannot open executable of process: " + std::string(std::strerror(errno)));

    // Checked after the open: the pidfd's process was alive before and still is, so the pid
    // named it all along and the file opened is its executable.
    // A pidfd turns readable once its process has ended; polling needs no right to signal it.
    pollfd ended{pidfd, POLLIN, 0};
    if (::poll(&ended, 1, 0) != 0) return fail(error, "process has exited");
    const auto pidfdPid = pidOfPidfd(impl_->proc.get(), pidfd);
    if (!pidfdPid || *pidfdPid != pid) return fail(error, "pidfd does not refer to the process");

    struct stat st;
    if (::fstat(exe.get(), &st) != 0)
        return fail(error, "cannot stat executable: " + std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return fail(error, "executable is not a regular file");
    const FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (auto facts = impl_->lookup(key)) return facts;

    auto facts = impl_->verifier.verifyFile(exe.get(), error);
    // A file that changed while it was read is answered but not remembered.
    struct stat after;
    if (facts && ::fstat(exe.get(), &after) == 0 &&
        key == FileKey{after.st_dev, after.st_ino, after.st_size, after.st_mtim, after.st_ctim})
        impl_->insert(key, *facts);
    return facts;
}

}  // namespace CodeSign
