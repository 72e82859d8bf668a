// Reading trees and the bytes the soak writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "Soak.h"

namespace Soak {

namespace {

// Records a directory tree as a map from relative path to attributes and content hash, and makes
// the expected bytes of test files. readTree takes the top and readBelow recurses, both through
// entryAt, which calls hashFile for regular files. File contents and strings in memory go through
// the same Hasher, so equal bytes give equal hashes. The hash cache and the read buffer are static
// and have no lock, so reads must come from one thread at a time.
uint64_t mix(uint64_t h) {
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return h;
}

// The result does not depend on how the bytes are split over add calls. Adding 5 bytes and then 6
// fills carry with 3 of the second lot, hashes that word and keeps the last 3.
struct Hasher {
    uint64_t h = 0x243F6A8885A308D3ULL;
    uint64_t length = 0;
    unsigned char carry[8] = {};
    std::size_t carried = 0;
    void add(const char* data, std::size_t n) {
        length += n;
        std::size_t i = 0;
        while (carried > 0 && carried < 8 && i < n) carry[carried++] = static_cast<unsigned char>(data[i++]);
        if (carried == 8) {
            word(carry);
            carried = 0;
        }
        for (; i + 8 <= n; i += 8) word(data + i);
        while (i < n) carry[carried++] = static_cast<unsigned char>(data[i++]);
    }
    // Copied because the data may start at any alignment. The word takes the machine's byte order,
    // so hashes compare only between machines that share it.
    void word(const void* bytes) {
        uint64_t w;
        std::memcpy(&w, bytes, 8);
        h = mix(h ^ w);
    }
    // Works on a copy of the state, so more bytes may be added afterwards. The 0 to 7 left over
    // are mixed one at a time, then the length.
    uint64_t done() const {
        uint64_t tail = h;
        for (std::size_t i = 0; i < carried; ++i) tail = mix(tail ^ carry[i]);
        return mix(tail ^ length);
    }
};

constexpr std::size_t kReadChunk = 1 << 20;

// Files unchanged since they were last hashed (same inode, change time and size) are not read
// again: a change of their bytes changes the change time.
using CacheKey = std::tuple<dev_t, ino_t, int64_t, int64_t, off_t>;
std::map<CacheKey, uint64_t>& hashCache() {
    static std::map<CacheKey, uint64_t> cache;
    return cache;
}

// `st` must be a fresh stat of this same name, since the key is built from it before the file is
// read.
bool hashFile(int dir, const char* name, const struct stat& st, uint64_t& out) {
    const CacheKey key{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
    auto& cache = hashCache();
    if (const auto it = cache.find(key); it != cache.end()) {
        out = it->second;
        return true;
    }
    // The name may have changed since the stat: a link put there makes the open fail, and a FIFO
    // does not block it.
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    static std::string buffer(kReadChunk, '\0');
    Hasher hasher;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        hasher.add(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    out = hasher.done();
    // Bounds the memory; the cost is only that files are read again. Clearing before the insert
    // keeps the newest hash.
    if (cache.size() > 200000) cache.clear();
    cache[key] = out;
    return true;
}

// False also when the entry vanishes between the stat and the read of its bytes or target; `e` is
// then partly filled and must not be used.
bool entryAt(int dir, const char* name, Entry& e) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    e = Entry{};
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.size = st.st_size;
    e.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.blocks = st.st_blocks;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.nlink = st.st_nlink;
    if (S_ISREG(st.st_mode)) {
        e.type = 'f';
        if (!hashFile(dir, name, st, e.hash)) return false;
    } else if (S_ISDIR(st.st_mode)) {
        e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
        e.type = 'l';
        char target[4096];
        // readlinkat writes no terminating null, so the length comes from its result.
        const ssize_t n = readlinkat(dir, name, target, sizeof target);
        if (n < 0) return false;
        e.target.assign(target, static_cast<std::size_t>(n));
    }
    return true;
}

void readBelow(int dir, const std::string& prefix, Tree& out) {
    // closedir closes the descriptor it was given, so it gets a duplicate; `dir` is still needed
    // for the lookups below.
    DIR* listing = fdopendir(dup(dir));
    if (!listing) return;
    std::vector<std::string> names;
    while (const dirent* d = readdir(listing)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        Entry e;
        if (!entryAt(dir, name.c_str(), e)) continue;
        // Below "Docs", "log" becomes "Docs/log"; at the top it stays "log", without a leading
        // slash.
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        out[rel] = e;
        if (e.type != 'd') continue;
        // Opened relative to the parent's descriptor, so renaming a folder higher up does not
        // divert the walk. If this fails, the directory stays recorded without its contents.
        const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        readBelow(sub, rel, out);
        close(sub);
    }
}

}  // namespace

bool readEntry(const std::string& path, Entry& out) { return entryAt(AT_FDCWD, path.c_str(), out); }

bool readTree(const std::string& path, Tree& out, std::string& error) {
    out.clear();
    Entry top;
    if (!entryAt(AT_FDCWD, path.c_str(), top)) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    out[""] = top;
    // A top that is a file or a link is a tree of one entry.
    if (top.type != 'd') return true;
    const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    readBelow(dir, "", out);
    close(dir);
    return true;
}

uint64_t hashBytes(const std::string& bytes) {
    Hasher hasher;
    for (std::size_t at = 0; at < bytes.size(); at += kReadChunk)
        hasher.add(bytes.data() + at, std::min(kReadChunk, bytes.size() - at));
    return hasher.done();
}

// Id "a", name "f1", version 2 give the 8-byte line "a/f1/v2\n"; for size 20 three lines make 24
// bytes, cut to 20.
std::string versionBytes(const std::string& id, const std::string& name, uint32_t version, std::size_t size) {
    const std::string line = id + "/" + name + "/v" + std::to_string(version) + "\n";
    std::string bytes;
    bytes.reserve(size + line.size());
    while (bytes.size() < size) bytes += line;
    bytes.resize(size);
    return bytes;
}

std::string logBytes(const std::string& id, off_t from, std::size_t length) {
    std::string bytes;
    bytes.reserve(length + 16);
    const off_t first = from / 16;
    for (off_t line = first; static_cast<off_t>(bytes.size()) < (from - first * 16) + off_t(length); ++line) {
        // 7 characters of id, a colon, 7 hex digits and a newline make 16, plus the null. A longer
        // id is cut and a shorter one padded, which keeps position / 16 equal to the line number.
        char text[17];
        std::snprintf(text, sizeof text, "%-7.7s:%07llx\n", id.c_str(),
                      static_cast<unsigned long long>(line));
        bytes.append(text, 16);
    }
    return bytes.substr(static_cast<std::size_t>(from - first * 16), length);
}

}  // namespace Soak
