// How the copy of a move is made durable before its source is removed: the choice between one
// syncfs() of the destination and an fsync() of each entry, and the walk that makes them.

#include "Durability.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "DepthFirst.h"
#include "Internal.h"
#include "ParallelWalk.h"

namespace Platform::detail {

namespace {

// Makes the files and directories below a directory durable: an fsync() of each, spread over
// several threads by directory. Run on the staging item before it is published, while only
// root can reach into it, so every entry is one the copy made.
struct Syncer : WalkDefaults {
    using Walk = DepthFirst<Syncer>;
    // Reading a directory would change its access time, which the copy has set already.
    static constexpr int kDirFlags = kWalkDirFlags | O_NOATIME;

    const std::string& context;
    ParallelWalk<Syncer>* walk = nullptr;

    bool enter(Walk::Level& parent, std::string_view entryName, unsigned char type, Walk::Child& child) {
        walk->addUnits(1);
        const std::string name(entryName);
        const int dir = parent.fd.get();
        if (type == DT_UNKNOWN) {
            Attr attr;
            if (const int err = attrAt(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, attr); err != 0) failed(err);
            type = S_ISDIR(attr.st.st_mode) ? DT_DIR : S_ISREG(attr.st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_REG) {
            const Fd file(retry([&] { return ::openat(dir, name.c_str(), kSrcFileFlags); }));
            if (!file) failed(errno);
            sync(file.get());
            return false;
        }
        if (type != DT_DIR) return false;  // a link: its directory's fsync covers it
        Fd sub(retry([&] { return ::openat(dir, name.c_str(), kDirFlags); }));
        Attr attr;
        if (!sub || attrOf(sub.get(), attr) != 0) failed(errno);
        return walk->share(std::move(sub), attr, parent.depth + 1, child);
    }
    void leave(Walk::Level& level) {
        if (level.depth != 0) sync(level.fd.get());
    }
    [[noreturn]] void failed(int err, Walk::Level&) { failed(err); }

    void sync(int fd) {
        if (retry([&] { return ::fsync(fd); }) != 0) failed(errno);
    }
    [[noreturn]] void failed(int err) {
        fail(err, context, "the copy could not be made durable; the source is kept");
    }
};

// The bytes waiting to be written to any disk (dirty or under write-back), as the kernel
// counts them for the whole machine, or nullopt when it does not say. Read per memory node
// from /sys, which the service's sandbox leaves readable (it hides /proc/meminfo), and from
// /proc/meminfo outside it.
std::optional<std::uint64_t> pendingWrites() {
    const auto sum = [](const std::string& path, std::uint64_t& into) {
        const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return false;
        char text[8192];
        const ssize_t n = retry([&] { return ::read(file.get(), text, sizeof text - 1); });
        if (n <= 0) return false;
        text[n] = '\0';
        bool found = false;
        for (const char* field : {" Dirty:", " Writeback:"}) {
            const char* at = std::strstr(text, field);
            if (at == nullptr) continue;
            into += std::strtoull(at + std::strlen(field), nullptr, 10) * 1024;
            found = true;
        }
        return found;
    };
    std::uint64_t pending = 0;
    bool any = false;
    if (DIR* nodes = ::opendir("/sys/devices/system/node")) {
        while (const dirent* entry = ::readdir(nodes)) {
            if (std::strncmp(entry->d_name, "node", 4) != 0 || std::isdigit(entry->d_name[4]) == 0) continue;
            any = sum(std::string("/sys/devices/system/node/") + entry->d_name + "/meminfo", pending) || any;
        }
        ::closedir(nodes);
    }
    if (any) return pending;
    if (sum("/proc/meminfo", pending)) return pending;
    return std::nullopt;
}

}  // namespace

int syncItem(int item, const struct stat& st, int dir) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ::syncfs(dir) == 0 ? 0 : errno;
    const std::string self = "/proc/self/fd/" + std::to_string(item);
    Fd fd(retry([&] { return ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    struct stat now {};
    // Without /proc, or if the reopening found another inode: the whole file system.
    if (!fd || ::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return ::syncfs(dir) == 0 ? 0 : errno;
    return retry([&] { return ::fsync(fd.get()); }) == 0 ? 0 : errno;
}

// How a tree of `entries` entries and `bytes` bytes is made durable. One syncfs() of the
// destination writes what is left of the copy and commits it at once, but it also waits for
// everything other programs have written to that file system and not yet written back. An
// fsync() of each entry waits only for the copy's own data, at the price of one disk cache
// flush per entry: on the disk measured, (413 - 113 ms) / 10,101 entries, about 30 us each
// with 8 threads, the time that disk takes to write about 50 KiB. So the entries are synced
// one by one when more than 64 KiB per entry (and at least 64 MiB) of other data waits to be
// written. The kernel counts waiting data for the whole machine, not per file system: a busy
// other disk also makes the copy take the fsync() way, which is slower but never wrong.
MoveOptions::Durability durabilityFor(std::uint64_t entries, std::uint64_t bytes) {
    constexpr std::uint64_t kLeastOthersBytes = 64ull << 20;
    constexpr std::uint64_t kOthersBytesPerEntry = 64ull << 10;
    const std::optional<std::uint64_t> pending = pendingWrites();
    if (!pending) return MoveOptions::Durability::fileSystem;
    const std::uint64_t others = *pending > bytes ? *pending - bytes : 0;
    return others > std::max(kLeastOthersBytes, entries * kOthersBytesPerEntry)
               ? MoveOptions::Durability::ownEntries
               : MoveOptions::Durability::fileSystem;
}

void syncChildren(Fd root, const Attr& attr, unsigned threads, const std::string& context) {
    Syncer syncer{{}, context};
    ParallelWalk<Syncer> walk(syncer, threads, kUnitsBeforeThreads, Syncer::kDirFlags);
    syncer.walk = &walk;
    walk.run(std::move(root), attr);
}

}  // namespace Platform::detail
