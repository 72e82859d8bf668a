/*
 * Changes files inside a user's bundles in random order and sends a fixed-size Record down a pipe
 * for each change it tried. Each step opens the bundle anew by its path, compares identity and
 * inode, makes one change through directory descriptors if they fit, and looks afterwards whether
 * the bundle is still at that path. This order is what gives a record its status of failed,
 * confirmed or unconfirmed. The random choices come from the plan's seed. The work ends when the
 * stop descriptor becomes ready or the record limit is reached.
 */
#include "Mutator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <utility>

namespace Soak {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for a round; a full pipe would stall the writer until the round ends.
constexpr int kMaxRecords = 3000;

// Owns one descriptor, so the many early returns in once() leak nothing; a copy would close the
// same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

// A file removed after it was opened still takes writes, but its link count is 0 and the change is
// in no tree.
bool linked(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The bundle is still the one at its place, and the folder written in still exists.
bool inView(const std::string& path, int top, int folder) {
    struct stat now, mine;
    return fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && fstat(top, &mine) == 0 &&
           now.st_dev == mine.st_dev && now.st_ino == mine.st_ino && linked(folder);
}

// A write may take fewer bytes than asked, so the loop continues from `done`; a result of 0 counts
// as failure and cannot make it spin.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Gives at most 15 bytes of the identity, and an empty string when the file cannot be opened or
// read.
std::string readId(int top) {
    const int fd = openat(top, "Contents/id", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    std::string id(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

class Writer {
public:
    explicit Writer(const MutatorPlan& plan) : plan_(plan), random_(plan.seed) {}

    int run() {
        std::vector<const MutatorPlan::Target*> targets;
        struct Burst {
            const MutatorPlan::Target* target;
            Clock::time_point next;
            int left;
        };
        std::vector<Burst> bursts;
        const auto start = Clock::now();
        // A burst target first comes due within 120 ms, gets 1 to 4 changes and comes due again
        // within 5 ms after each; the other targets are drawn all round long.
        for (const auto& t : plan_.targets) {
            if (t.burst) {
                bursts.push_back(
                    {&t, start + std::chrono::microseconds(random_() % 120000), 1 + int(random_() % 4)});
            } else {
                targets.push_back(&t);
            }
        }
        if (plan_.targets.empty() || plan_.kinds.empty()) return waitForStop();
        while (!stopRequested() && records_ < kMaxRecords) {
            const MutatorPlan::Target* chosen = nullptr;
            for (Burst& b : bursts) {
                if (b.left > 0 && Clock::now() >= b.next) {
                    chosen = b.target;
                    --b.left;
                    b.next = Clock::now() + std::chrono::microseconds(random_() % 5000);
                    break;
                }
            }
            // Only burst targets and none due: the draw below would take a remainder by 0.
            if (!chosen && targets.empty()) {
                usleep(200);
                continue;
            }
            const auto& target = chosen ? *chosen : *targets[random_() % targets.size()];
            Mutation kind = plan_.kinds[random_() % plan_.kinds.size()];
            if (target.onlyHop) kind = Mutation::hop;
            if (kind == Mutation::hop && !target.foreign) kind = Mutation::rewrite;
            once(target, kind);
            usleep(static_cast<useconds_t>(random_() % 400));
        }
        return 0;
    }

private:
    int waitForStop() {
        while (!stopRequested()) usleep(1000);
        return 0;
    }

    // The zero timeout makes this a look, not a wait. poll also reports a hang-up, so closing the
    // pipe's other end is enough to stop the writer.
    bool stopRequested() {
        pollfd p{plan_.stopFd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    void record(const std::string& id, Mutation kind, Status status, uint16_t arg, uint32_t value) {
        Record r{};
        std::snprintf(r.id, sizeof r.id, "%s", id.c_str());
        r.kind = kind;
        r.status = status;
        r.arg = arg;
        r.value = value;
        if (write(plan_.outFd, &r, sizeof r) == sizeof r) ++records_;
    }

    void once(const MutatorPlan::Target& target, Mutation kind) {
        Fd top(open(target.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top) return;
        const std::string id = readId(top.fd);
        if (id != target.id) return;
        // The same identity in another inode is a copy: writing there as well would mix two
        // trees in one record of what happened to the bundle.
        struct stat st;
        if (fstat(top.fd, &st) != 0) return;
        // try_emplace keeps an earlier entry, so the first inode seen under an identity is the one
        // written to for the whole run.
        const auto [known, fresh] = seen_.try_emplace(id, st.st_dev, st.st_ino);
        if (!fresh && known->second != std::pair(st.st_dev, st.st_ino)) return;

        Fd docs(openat(top.fd, "Docs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!docs) return;
        // The round fills the upper 16 bits and the sequence the lower: the fifth value of round 3
        // is 3 * 65536 + 5 = 196613.
        const uint32_t value = plan_.round * 65536 + (++sequence_ & 0xffff);
        // Must run after the change: `confirmed` means the path still led to the same tree once
        // the change had landed, while a move in between gives `unconfirmed`.
        auto done = [&](bool ok, int folder, uint16_t arg, uint32_t v) {
            record(id, kind,
                   !ok                                   ? Status::failed
                   : inView(target.path, top.fd, folder) ? Status::confirmed
                                                         : Status::unconfirmed,
                   arg, v);
        };
        switch (kind) {
            case Mutation::rewrite: {
                const uint16_t k = static_cast<uint16_t>(random_() % 3);
                const std::string name = "f" + std::to_string(k);
                Fd file(openat(docs.fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!file) return;
                const std::string bytes = versionBytes(id, name, value, kVersionedSize);
                const bool ok =
                    pwrite(file.fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
                done(ok && linked(file.fd), docs.fd, k, value);
                return;
            }
            case Mutation::create: {
                Fd folder(openat(docs.fd, "new", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!folder) return;
                const std::string name = "n" + std::to_string(value);
                Fd file(openat(folder.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0644));
                if (!file) return done(false, folder.fd, 0, value);
                if (!writeAll(file.fd, versionBytes(id, name, 0, kCreatedSize))) {
                    (void)unlinkat(folder.fd, name.c_str(), 0);
                    return done(false, folder.fd, 0, value);
                }
                done(linked(file.fd), folder.fd, 0, value);
                return;
            }
            case Mutation::grow: {
                Fd file(openat(docs.fd, "log", O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
                struct stat now;
                // Logs grow by whole pages only, so a torn append stops further growth and the
                // recorded value can be a page count: 2 pages before give 3.
                if (!file || fstat(file.fd, &now) != 0 || now.st_size >= kLogCap ||
                    now.st_size % off_t(kLogPage))
                    return;
                const bool ok = writeAll(file.fd, logBytes(id, now.st_size, kLogPage));
                done(ok && linked(file.fd), docs.fd, 0,
                     static_cast<uint32_t>((now.st_size + off_t(kLogPage)) / off_t(kLogPage)));
                return;
            }
            case Mutation::spin: {
                Fd folder(openat(docs.fd, "spin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!folder) return;
                // The file is at x or at y. A missing x makes the second rename bring it back, so
                // each call flips it; `to` is 1 for y and 0 for x.
                uint16_t to = 1;
                int r = renameat2(folder.fd, "x", folder.fd, "y", RENAME_NOREPLACE);
                if (r != 0 && errno == ENOENT) {
                    to = 0;
                    r = renameat2(folder.fd, "y", folder.fd, "x", RENAME_NOREPLACE);
                }
                done(r == 0, folder.fd, to, value);
                return;
            }
            case Mutation::swap:
            case Mutation::door: {
                const bool swap = kind == Mutation::swap;
                // The exchange is one step, so neither name is absent in between. door is a folder
                // and trap a link, so the same name changes type under a reader.
                const int r =
                    renameat2(docs.fd, swap ? "s1" : "door", docs.fd, swap ? "s2" : "trap", RENAME_EXCHANGE);
                done(r == 0, docs.fd, 0, value);
                return;
            }
            case Mutation::hop: {
                Fd deep(openat(docs.fd, "zz/zz", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!deep) return;
                uint16_t to = 1;
                int r = renameat2(docs.fd, "foreign", deep.fd, "foreign", RENAME_NOREPLACE);
                if (r != 0 && errno == ENOENT) {
                    to = 0;
                    r = renameat2(deep.fd, "foreign", docs.fd, "foreign", RENAME_NOREPLACE);
                }
                // The folder tested is the one that received the file, zz/zz or Docs.
                done(r == 0, to ? deep.fd : docs.fd, to, value);
                return;
            }
        }
    }

    // Held by reference, so the plan must outlive the writer.
    const MutatorPlan& plan_;
    std::mt19937_64 random_;
    std::map<std::string, std::pair<dev_t, ino_t>> seen_;
    uint32_t sequence_ = 0;
    int records_ = 0;
};

}  // namespace

int runMutator(const MutatorPlan& plan) { return Writer(plan).run(); }

}  // namespace Soak
