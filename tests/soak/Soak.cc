// A randomized soak of the real daemon, checked against a model after every round.
//
// Several users at once send random batches of moves, chowns and touches over a small
// universe of bundles in their homes, their Trash, their temporary folders, /Applications and
// /Applications/Utilities (four kinds of file system: moves between them are copies, within
// one they are renames). Meanwhile each user's own writer rewrites, creates, grows, renames and
// exchanges things inside that user's bundles, and the daemon is killed at random moments and
// started again on the same listening socket, as systemd would. After every round the whole
// universe is read back and checked: every bundle is at exactly one place the model allows
// (nothing lost, nothing twice), holds exactly what the model allows (every write the writer
// saw land while the bundle was in view, no torn or foreign file, times and owners kept),
// nothing of one user is handed to another, nothing half-made is in view (staging only under
// its hidden mark, root's and closed to others), and every answer is one the model allows:
// the refusals are computed by the soak's own model of the policy, itself checked against the
// project's HelperPolicy on every operation.
//
// Run it as root inside the test sandbox (tests/sandbox/sandbox.sh); see --help.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Check.h"
#include "Harness.h"
#include "KolvaneClient/Client.h"
#include "Mutator.h"
#include "Programs.h"
#include "Soak.h"
#include "World.h"

namespace Soak {

namespace {

using Clock = std::chrono::steady_clock;

// The defaults and ranges in this text are repeated in Options and parse(), so a change to one has
// to be made in the other as well.
constexpr const char* kUsage =
    "usage: kolvane_soak [--seed N] [--duration SECONDS] [--users N] [--kill-chance P]\n"
    "                    [--no-race-moves] [--no-kill-during-copies] [--narrow]\n"
    "                    [--max-violations N] [--verbose]\n"
    "\n"
    "Drives the real daemon with several users at once and checks every round against a model:\n"
    "random batches of moves, chowns and touches; each user's own writer changing the insides of\n"
    "its bundles meanwhile, also while they are copied across file systems (another user's\n"
    "hard-linked file moved about inside a bundle while it is copied too); the daemon killed at\n"
    "random moments and started again, also in the middle of copies.\n"
    "Run as root inside the test sandbox: tests/sandbox/sandbox.sh kolvane_soak ...\n"
    "\n"
    "  --seed N              the seed of every random choice (default: from the clock; printed)\n"
    "  --duration SECONDS    how long to run (default 60)\n"
    "  --users N             users at once, 2 to 6 (default 4)\n"
    "  --kill-chance P       chance that a round kills the daemon (default 0.25)\n"
    "  --no-race-moves       the writers leave bundles alone while they are moved across file\n"
    "                        systems (but for the hard-link race)\n"
    "  --no-kill-during-copies  kills only hit rounds of renames, chowns and touches\n"
    "  --narrow              both of the above\n"
    "  (--race-moves, --kill-during-copies and --all, the default, are taken as well)\n"
    "  --max-violations N    stop after N violations (default 20)\n"
    "  --verbose             print every round\n"
    "\n"
    "The seed fixes every plan (batches, writers' choices, kill moments); the interleaving with\n"
    "the daemon's threads is the machine's. A batch without an answer in 120 s is a violation:\n"
    "the threads of the daemon, of its children (the users' fronts) and of the waiting clients\n"
    "are printed first (with gdb's backtraces when gdb is installed), then the daemon is killed\n"
    "and started again.\n"
    "Exit status: 0 no violation, 1 violations, 2 usage, 3 the soak could not set up or run.\n";

struct Options {
    uint64_t seed = 0;
    double duration = 60;
    int users = 4;
    double killChance = 0.25;
    bool raceMoves = true;
    bool killDuringCopies = true;
    bool checkHoles = true;  // a copied sparse file keeps its holes
    int maxViolations = 20;
    bool verbose = false;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "kolvane_soak: %s\n%s", problem.c_str(), kUsage);
    std::exit(2);
}

// Reads the arguments from left to right, a later one overriding an earlier one, and leaves the
// process through usage() on the first it cannot take. The seed starts from the clock, cut below
// 1000000000, and --seed replaces it.
Options parse(int argc, char** argv) {
    Options o;
    o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        auto number = [&](const std::string& text, double low, double high) {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // Written as a negated test because strtod also reads "nan", for which every
            // comparison is false; `v < low || v > high` would let it through.
            if (text.empty() || *end != '\0' || !(v >= low && v <= high))
                usage(arg + ": not a number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ": " + text);
            return v;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--seed") {
            const std::string text = value();
            char* end = nullptr;
            // strtoull reports a number too large for 64 bits through errno, which it does not
            // clear, so it is set to 0 first. It also accepts a minus sign and wraps the number
            // around, hence the look at text[0].
            errno = 0;
            o.seed = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
                usage("--seed: not a number: " + text);
        } else if (arg == "--duration") {
            o.duration = number(value(), 1, 7 * 24 * 3600);
        } else if (arg == "--users") {
            o.users = static_cast<int>(number(value(), 2, 6));
        } else if (arg == "--kill-chance") {
            o.killChance = number(value(), 0, 1);
        } else if (arg == "--max-violations") {
            o.maxViolations = static_cast<int>(number(value(), 1, 1000000));
        } else if (arg == "--race-moves" || arg == "--no-race-moves") {
            o.raceMoves = arg == "--race-moves";
        } else if (arg == "--kill-during-copies" || arg == "--no-kill-during-copies") {
            o.killDuringCopies = arg == "--kill-during-copies";
        } else if (arg == "--all" || arg == "--narrow") {
            o.raceMoves = o.killDuringCopies = arg == "--all";
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else {
            usage("unknown argument: " + arg);
        }
    }
    return o;
}

// Exit status 3 keeps a run that could not work apart from one that found violations, which ends
// with 1.
[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "kolvane_soak: %s\n", what.c_str());
    std::exit(3);
}

void must(bool ok, const std::string& what) {
    if (!ok) fatal(what + ": " + std::strerror(errno));
}

// Taken from the real-time clock and not the steady one, because it is compared with the times of
// files through touchAfterNs.
int64_t wallNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel stamps file times from its coarse clock, which lags the one wallNs() reads by up
// to its resolution (a tick): a touch right after a round begins may set a time that much
// before the round's start.
int64_t coarseLagNs() {
    timespec res{};
    clock_getres(CLOCK_REALTIME_COARSE, &res);
    return int64_t(res.tv_sec) * 1000000000 + res.tv_nsec;
}

// ---------------------------------------------------------------------------------------
// Setting up: users, places, fixtures, bundles.

struct UserSpec {
    const char* name;
    uid_t uid;
    const char* temp;
};
// The sandbox brings the first two; the soak adds the others to its private user database.
constexpr UserSpec kUsers[] = {{"alice", 61001, "/var/folders/xy/T"}, {"bob", 61002, "/var/folders/zz/T"},
                               {"carol", 61003, "/var/folders/c3/T"}, {"dave", 61004, "/var/folders/d4/T"},
                               {"erin", 61005, "/var/folders/e5/T"},  {"frank", 61006, "/var/folders/f6/T"}};

void appendLine(const char* file, const std::string& line) {
    // Only the sandbox's private copy may be written: a tmpfs file bound over the real one.
    struct statfs fs;
    // Checked before the file is opened for writing: on another type of file system the soak stops
    // instead of adding users to a real database.
    must(statfs(file, &fs) == 0, std::string("statfs ") + file);
    if (fs.f_type != TMPFS_MAGIC)
        fatal(std::string(file) + " is not the sandbox's private copy; not writing it");
    const int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
    must(fd >= 0, std::string("open ") + file);
    must(write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()),
         std::string("write ") + file);
    close(fd);
}

void makeDir(const std::string& path, mode_t mode, uid_t uid) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) must(false, "mkdir " + path);
    // mkdir cuts the mode by the umask, so chmod sets it again in full.
    must(chown(path.c_str(), uid, uid) == 0 && chmod(path.c_str(), mode) == 0, "chown " + path);
}

void makeFile(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid, gid_t gid) {
    // O_EXCL with O_NOFOLLOW refuses a name that is taken, even by a link. The file starts as 0600
    // and gets its owner and then its mode through the open descriptor, so the write works for a
    // 0444 file too.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    must(fd >= 0, "create " + path);
    must(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write " + path);
    must(fchown(fd, uid, gid) == 0 && fchmod(fd, mode) == 0, "chown " + path);
    close(fd);
}

void makeLink(const std::string& target, const std::string& path, uid_t uid) {
    must(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
    // lchown changes the link itself; chown would follow it, and some of these links lead into
    // another user's folder.
    must(lchown(path.c_str(), uid, uid) == 0, "lchown " + path);
}

// Removes a file, a link or a whole folder as far as it can and reports nothing. A path that is
// not there is no error, so callers may name one that was removed already.
void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        Tree tree;
        std::string error;
        if (readTree(path, tree, error)) {
            // Going backwards relies on the tree listing a folder before what is in it:
            // Docs/new/n1 goes before Docs/new, so rmdir finds the folder empty.
            for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
                if (it->first.empty()) continue;
                const std::string p = path + "/" + it->first;
                if (it->second.type == 'd') {
                    (void)rmdir(p.c_str());
                } else {
                    (void)unlink(p.c_str());
                }
            }
        }
        (void)rmdir(path.c_str());
    } else {
        (void)unlink(path.c_str());
    }
}

std::string token(const char* what, const std::string& id) { return std::string(what) + "-" + id + "\n"; }

// In a child: closes every descriptor above the standard ones but `keep` (sorted), so that it
// holds no other child's pipe open.
void keepOnly(std::vector<int> keep) {
    // Sorting lets one pass close the gaps. For {5, 9} it closes 3 to 4, then 6 to 8, then
    // everything from 10 up.
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (unsigned(fd) > from) (void)close_range(from, unsigned(fd) - 1, 0);
        from = std::max(from, unsigned(fd) + 1);
    }
    (void)close_range(from, ~0U, 0);
}

// Makes the users, their fixtures and their bundles on disk and keeps `world` as the record of
// what was made. setUp() runs once before the daemon starts; later calls of newBundle() and
// maintain() come when no batch or writer is at work, since they change trees that would otherwise
// be judged.
class Universe {
public:
    Universe(const Options& options, std::mt19937_64& random) : options_(options), random_(random) {}

    World world;

    void setUp() {
        for (int i = 0; i < options_.users; ++i) addUser(kUsers[i]);
        makeDir("/Applications/Utilities", 0755, 0);
        // Every fixture has to exist before the first bundle: build() makes hard links to the
        // user's outside.dat and to the next user's shared.dat, and the next user of the last one
        // is the first.
        for (std::size_t i = 0; i < world.users.size(); ++i) addFixtures(static_cast<int>(i));
        for (std::size_t i = 0; i < world.users.size(); ++i) {
            for (int k = 0; k < 3; ++k) newBundle(static_cast<int>(i), k);
        }
        Bundle system;
        system.id = "sys";
        // A negative owner marks root's bundle. maintain() passes over it, and the planner does
        // not count it among the bundles of a user.
        system.owner = -1;
        system.path = "/Applications/Utilities/System.app";
        build(system, 0);
        world.bundles[system.id] = system;
        // newBundle() has read the users' bundles already, but root's was built directly and has
        // no tree until now.
        for (auto& [id, b] : world.bundles) reread(b);
    }

    // A fresh bundle `k` of `user` (k 0: small, in the temporary folder; 1: large, with a
    // sparse file and a second name of the user's own file; 2: holding a name of the next
    // user's file; both in the home, on the file system of those files).
    void newBundle(int user, int k) {
        const User& u = world.users[std::size_t(user)];
        Bundle b;
        // First letter, `k`, a `g` and the generation: the first user's large bundle is a1g1,
        // being the second one made. replace() reads `k` back from the second character, so that
        // place in the name must stay.
        b.id = std::string(1, u.name[0]) + std::to_string(k) + "g" + std::to_string(generation_++ % 100);
        b.owner = user;
        b.big = k == 1;
        if (k == 2) b.foreign = (user + 1) % int(world.users.size());
        const std::string dir = k == 0 ? u.temp : u.home;
        b.path = dir + "/" + b.id + ".app";
        build(b, k == 0 ? 150 : k == 1 ? 800 : 60);
        reread(b);
        world.bundles[b.id] = b;
    }

    void reread(Bundle& b) {
        std::string error;
        if (!readTree(b.path, b.tree, error)) fatal("reading the new bundle " + error);
    }

    // Between rounds: root-owned parts back to root, created files trimmed, the log cut back,
    // so that every round has something to re-own and the bundles stay small.
    void maintain() {
        for (auto& [id, b] : world.bundles) {
            // On average one bundle in four is looked after per round; the others carry their
            // created files and logs on, so later rounds also meet fuller bundles.
            if (b.owner < 0 || random_() % 4 != 0) continue;
            bool changed = false;
            for (const char* rel : {"Contents/Resources/root-owned.txt"}) {
                const auto it = b.tree.find(rel);
                if (it != b.tree.end() && it->second.uid != 0) {
                    changed |= lchown((b.path + "/" + rel).c_str(), 0, 0) == 0;
                }
            }
            std::vector<std::string> created;
            for (const auto& [rel, e] : b.tree)
                if (rel.rfind("Docs/new/", 0) == 0) created.push_back(rel);
            for (std::size_t i = 24; i < created.size(); ++i)
                changed |= unlink((b.path + "/" + created[i]).c_str()) == 0;
            const auto log = b.tree.find("Docs/log");
            // The writer stops growing a log that has reached kLogCap, so a full one is cut back
            // to one page or it would not grow again.
            if (log != b.tree.end() && log->second.size >= kLogCap)
                changed |= truncate((b.path + "/Docs/log").c_str(), off_t(kLogPage)) == 0;
            // b.tree is what the next round's check starts from. A change made here and not read
            // back would be reported then as a violation.
            if (changed) reread(b);
        }
    }

private:
    void addUser(const UserSpec& spec) {
        User u;
        u.name = spec.name;
        u.uid = spec.uid;
        u.home = std::string("/home/") + spec.name;
        u.trash = u.home + "/.Trash";
        u.temp = spec.temp;
        // A user who is known already is taken as is. For a new one the uid must be free, as two
        // names with one uid would make the owner checks blind between them.
        if (!getpwnam(spec.name)) {
            if (getpwuid(spec.uid)) fatal("uid " + std::to_string(spec.uid) + " is taken by another user");
            appendLine("/etc/passwd", std::string(spec.name) + ":x:" + std::to_string(spec.uid) + ":" +
                                          std::to_string(spec.uid) + ":Soak:" + u.home + ":/bin/sh\n");
            appendLine("/etc/group", std::string(spec.name) + ":x:" + std::to_string(spec.uid) + ":\n");
        }
        makeDir(u.home, 0755, u.uid);
        makeDir(u.trash, 0700, u.uid);
        struct stat st;
        if (lstat(u.temp.c_str(), &st) != 0) {
            makeDir(parentOf(u.temp), 0755, 0);
            // This folder lies under the mount and stays root's. The user owns the root of the
            // tmpfs instead, through the uid and gid in the mount options.
            makeDir(u.temp, 0700, 0);
            // Its own file system, as every temporary folder of the sandbox.
            must(
                mount("kolvane-soak-tmp", u.temp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      ("mode=0700,uid=" + std::to_string(u.uid) + ",gid=" + std::to_string(u.uid)).c_str()) ==
                    0,
                "mount tmpfs on " + u.temp);
        }
        world.users.push_back(u);
    }

    void addFixtures(int user) {
        const User& u = world.users[std::size_t(user)];
        makeFile(u.home + "/outside.dat", "the user's own file outside any bundle\n", 0644, u.uid, u.uid);
        makeFile(u.home + "/shared.dat", "FOREIGN file of " + u.name + ", never anyone else's\n", 0644, u.uid,
                 u.uid);
        makeDir(u.home + "/secret", 0755, u.uid);
        makeFile(u.home + "/secret/data", "secret of " + u.name + "\n", 0644, u.uid, u.uid);
        const std::string first = u.home + "/" + std::string(1, u.name[0]) + "1g" +
                                  std::to_string((generation_ + 1) % 100) + ".app";
        makeLink(first, u.home + "/Link.app", u.uid);
        world.links[u.home + "/Link.app"] = first;
        // Read after all of them are made, because scan() compares later states with these
        // entries. shared.dat also gets a name inside another user's bundle, so a chown that
        // reaches it through that name shows here as a changed owner.
        for (const char* name : {"/outside.dat", "/shared.dat", "/secret", "/secret/data", "/Link.app"}) {
            Fixture f;
            f.path = u.home + name;
            if (!readEntry(f.path, f.entry)) fatal("reading " + f.path);
            world.fixtures.push_back(f);
        }
        Entry shared;
        readEntry(u.home + "/shared.dat", shared);
        // scan() looks for this content under any other inode in the bundles, which is how a copy
        // of the file is found.
        world.sharedFiles[user] = shared;
    }

    void build(const Bundle& b, int smallFiles) {
        const uid_t uid = world.uidOf(b.owner);
        const std::string& p = b.path;
        for (const char* dir :
             {"", "/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Resources/many", "/Docs",
              "/Docs/new", "/Docs/spin", "/Docs/s1", "/Docs/s2", "/Docs/door", "/Docs/zz", "/Docs/zz/zz"})
            makeDir(p + dir, 0755, uid);
        makeFile(p + "/Contents/id", b.id + "\n", 0444, uid, uid);
        makeFile(p + "/Contents/Info.plist",
                 "<plist><dict><key>id</key><string>" + b.id + "</string></dict></plist>\n", 0644, uid, uid);
        makeFile(p + "/Contents/MacOS/run", versionBytes(b.id, "run", 0, 64 * 1024), 0755, uid, uid);
        for (int i = 0; i < smallFiles; ++i)
            makeFile(p + "/Contents/Resources/many/" + std::to_string(i),
                     versionBytes(b.id, std::to_string(i), 0, 64), 0644, uid, uid);
        makeLink("../MacOS/run", p + "/Contents/Resources/link", uid);
        // Root's bundle has no home of its own, and its owner of -1 would be no valid index.
        if (b.owner >= 0)
            makeLink(world.users[std::size_t(b.owner)].home + "/outside.dat", p + "/Contents/Resources/abs",
                     uid);
        makeFile(p + "/Contents/Resources/root-owned.txt", "installed by root\n", 0644, 0, 0);
        makeFile(p + "/Contents/Resources/h1", "two names of one file\n", 0644, 0, 0);
        must(link((p + "/Contents/Resources/h1").c_str(), (p + "/Contents/Resources/h2").c_str()) == 0,
             "link h2");
        if (b.big) {
            makeFile(p + "/Contents/Resources/big.dat", versionBytes(b.id, "big", 0, 16 << 20), 0644, uid,
                     uid);
            const std::string sparse = p + "/Contents/Resources/sparse.dat";
            makeFile(sparse, versionBytes(b.id, "sparse", 0, 4096), 0644, uid, uid);
            // Data lies at 0 and at 4 MiB, 4 KiB each; the gap between and the rest up to 8 MiB
            // are not written and so stay holes.
            const int fd = open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string tail = versionBytes(b.id, "sparse-tail", 0, 4096);
            must(fd >= 0 && pwrite(fd, tail.data(), tail.size(), 4 << 20) == 4096 &&
                     ftruncate(fd, 8 << 20) == 0,
                 "sparse file");
            close(fd);
            const std::string& home = world.users[std::size_t(b.owner)].home;
            must(link((home + "/outside.dat").c_str(), (p + "/Docs/outside").c_str()) == 0,
                 "link Docs/outside");
        }
        // The names made from here on are those the writer opens or renames: f0 to f2, log,
        // spin/x, s1, s2, door, trap and foreign. A name changed on one side only leaves that
        // mutation without effect.
        for (int k = 0; k < 3; ++k)
            makeFile(p + "/Docs/f" + std::to_string(k),
                     versionBytes(b.id, "f" + std::to_string(k), 0, kVersionedSize), 0644, uid, uid);
        makeFile(p + "/Docs/log", logBytes(b.id, 0, kLogPage), 0644, uid, uid);
        makeFile(p + "/Docs/spin/x", token("spin", b.id), 0644, uid, uid);
        makeFile(p + "/Docs/s1/tok", token("s1", b.id), 0644, uid, uid);
        makeFile(p + "/Docs/s2/tok", token("s2", b.id), 0644, uid, uid);
        makeFile(p + "/Docs/door/k", token("door", b.id), 0644, uid, uid);
        const int next = b.owner < 0 ? 0 : (b.owner + 1) % int(world.users.size());
        // trap leads to another user's folder and changes places with door while the daemon works.
        // A recursive chown that followed it would re-own that user's secret folder, which is a
        // fixture and would be reported.
        makeLink(world.users[std::size_t(next)].home + "/secret", p + "/Docs/trap", uid);
        if (b.foreign >= 0) {
            const std::string theirs = world.users[std::size_t(b.foreign)].home + "/shared.dat";
            // A hard link and not a copy: the inode still belongs to the other user, so a bundle
            // may hold it but a copy of the bundle may not reproduce it.
            must(link(theirs.c_str(), (p + "/Docs/foreign").c_str()) == 0, "link Docs/foreign");
        }
    }

    const Options& options_;
    // The generator shared with Soaker and Planner. A draw added or removed in one of them shifts
    // the later choices of all, so an old seed then gives another run.
    std::mt19937_64& random_;
    int generation_ = 0;
};

// ---------------------------------------------------------------------------------------
// Planning a round.

struct Plan {
    int user = 0;
    std::vector<Op> ops;
    // May be filled while mayPass is true as well: with a contended path, one possible state
    // refuses the batch and another lets it run.
    std::set<std::string> refusals;     // every refusal the policy may give the batch
    bool mayPass = false;               // the policy may let it run
    std::set<std::string> movedAcross;  // bundles it moves between file systems
    std::set<std::string> paths;        // every path it names
};

struct Answer {
    char kind = '?';  // 'S' success, 'F' failure (message), 'E' client error, 'T' no answer in time
    std::string message;
    int64_t sentNs = 0;
    double seconds = 0;
};

// The closing slash leaves the folder itself out, which is why destination() adds one before it
// asks about a folder.
bool inApplications(const std::string& path) { return path.rfind("/Applications/", 0) == 0; }

// Draws one user's batch at a time without touching the disk. It follows each planned move, so
// that a later operation of the same batch names the bundle where the earlier one would have put
// it.
class Planner {
public:
    // `sameFileSystem`: moves only where they are renames.
    Planner(const World& world, std::mt19937_64& random, bool sameFileSystem)
        : world_(world), random_(random), sameFileSystem_(sameFileSystem) {}

    Plan plan(int user) {
        Plan p;
        p.user = user;
        const User& u = world_.users[std::size_t(user)];
        std::map<std::string, std::string> at;  // planned position of each of the user's bundles
        std::vector<std::string> own;
        for (const auto& [id, b] : world_.bundles) {
            if (b.owner == user) {
                at[id] = b.path;
                own.push_back(id);
            }
        }
        // The view shows the start of the round and is not changed by planned moves; `taken` adds
        // the names already used as targets. A name that an earlier move would free still counts
        // as occupied.
        const View view = View::of(world_);
        std::set<std::string> taken;
        // Counts draws, not operations: a move into the applications folders may add a chown and a
        // touch, and a draw that finds no target adds nothing.
        const int n = 1 + int(random_() % 4);
        for (int i = 0; i < n && !own.empty(); ++i) {
            const std::string& id = own[random_() % own.size()];
            // Of 100 draws about 12 ask for a refusal, 50 for a move, 18 for a chown, 12 for a
            // touch and 8 for a touch of a bundle of someone else.
            const unsigned roll = unsigned(random_() % 100);
            if (roll < 12) {
                p.ops.push_back(refused(user, at[id], view));
            } else if (roll < 62) {
                const std::string from = at[id];
                const auto to = destination(u, world_.bundles.at(id), from, view, taken);
                if (!to) continue;
                taken.insert(*to);
                at[id] = *to;
                p.ops.push_back(Op{'m', from, *to});
                // Judged by the folders, as a move between two of a user's own places can be a
                // copy too: from the home to the temporary folder it is, from the home to the
                // Trash it is not.
                if (World::fileSystemOf(parentOf(from)) != World::fileSystemOf(parentOf(*to)))
                    p.movedAcross.insert(id);
                if (inApplications(*to) && random_() % 2) {
                    p.ops.push_back(Op{'c', *to, {}});
                    p.ops.push_back(Op{'t', *to, {}});
                }
            } else if (roll < 80) {
                p.ops.push_back(Op{'c', at[id], {}});
            } else if (roll < 92) {
                p.ops.push_back(Op{'t', at[id], {}});
            } else {
                // Another's bundle in the applications folders: a touch is not held to the owner.
                std::vector<std::string> others;
                for (const auto& [oid, b] : world_.bundles)
                    if (b.owner != user && inApplications(b.path)) others.push_back(b.path);
                if (!others.empty()) p.ops.push_back(Op{'t', others[random_() % others.size()], {}});
            }
        }
        // An empty batch is not sent. at.begin() needs the user to have a bundle, which setUp()
        // and replace() see to by keeping three for each.
        if (p.ops.empty()) p.ops.push_back(Op{'t', at.begin()->second, {}});
        for (const Op& op : p.ops) {
            p.paths.insert(op.a);
            if (op.kind == 'm') p.paths.insert(op.b);
        }
        return p;
    }

private:
    std::string pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }

    std::optional<std::string> destination(const User& u, const Bundle& b, const std::string& from,
                                           const View& view, const std::set<std::string>& taken) {
        const std::string& id = b.id;
        const bool fromApps = inApplications(from);
        for (int attempt = 0; attempt < 6; ++attempt) {
            std::vector<std::string> places{u.home, u.trash, u.temp};
            // From the applications folders a move to another of them would be refused, so those
            // places are offered to bundles from elsewhere only. /Applications is listed twice and
            // so drawn twice as often as Utilities.
            if (!fromApps)
                places.insert(places.end(), {"/Applications", "/Applications", "/Applications/Utilities"});
            // A bundle holding another user's file cannot leave its file system: try that now and then.
            const bool stay = sameFileSystem_ || (b.foreign >= 0 && random_() % 4 != 0);
            if (stay) {
                const std::string fs = World::fileSystemOf(parentOf(from));
                places.erase(
                    std::remove_if(places.begin(), places.end(),
                                   [&](const std::string& d) { return World::fileSystemOf(d) != fs; }),
                    places.end());
                if (places.empty()) return std::nullopt;
            }
            const std::string dir = pick(places);
            std::vector<std::string> names{id + ".app"};
            // Shared0.app and Shared1.app are the same names for every user, so two batches can
            // aim at one path; names with the bundle's identity do not collide like that.
            if (inApplications(dir + "/")) {
                names.insert(names.end(), {"Shared0.app", "Shared1.app"});
            } else {
                names.push_back("alt-" + id + ".app");
            }
            const std::string to = dir + "/" + pick(names);
            // isLink() is asked as well, because exists() calls a dangling link absent.
            if (to != from && !view.exists(to) && !view.isLink(to) && !taken.count(to)) return to;
        }
        return std::nullopt;
    }

    // An operation the policy must refuse, of one of its five kinds; the model says which.
    Op refused(int user, const std::string& mine, const View& view) {
        const User& u = world_.users[std::size_t(user)];
        const User& other = world_.users[std::size_t((user + 1) % int(world_.users.size()))];
        std::vector<std::string> appsBundles, otherBundles;
        for (const auto& [id, b] : world_.bundles) {
            if (inApplications(b.path)) appsBundles.push_back(b.path);
            if (b.owner >= 0 && b.owner != user) otherBundles.push_back(b.path);
        }
        const std::string name = mine.substr(mine.rfind('/') + 1);
        // The model has no rules about the form of a path, so cases with a malformed one say so
        // through the last two fields, badA and badB.
        switch (random_() % 12) {
            case 0:
                return Op{'m', u.home + "/./" + name, u.temp + "/x.app", true, false};
            case 1:
                return Op{'m', "relative.app", u.temp + "/x.app", true, false};
            case 2:
                return Op{'m', mine, u.trash + "/" + name.substr(0, name.size() - 4) + ".APP", false, true};
            case 3:
                return Op{'m', u.home + "/Link.app", u.temp + "/Link.app"};
            case 4:
                return Op{'m', mine, other.home + "/" + name};
            case 5:
                return Op{'m', otherBundles.empty() ? other.home + "/x.app" : pick(otherBundles),
                          u.trash + "/taken.app"};
            case 6:
                return Op{'m', mine, "/tmp/" + name};
            case 7:
                return Op{random_() % 2 ? 'c' : 't', "/" + name, {}};
            case 8:
                // The pick may be a bundle of the user's own, for which a chown is allowed.
                // Nothing rests on a refusal here, as precheck() works out for each batch what the
                // policy says.
                return Op{'c', appsBundles.empty() ? "/Applications/none.app" : pick(appsBundles), {}};
            case 9:
                return Op{'m', mine,
                          (appsBundles.empty() ? std::string("/Applications/none.app") : pick(appsBundles)) +
                              "/Contents/" + name};
            case 10: {
                std::vector<std::string> existing{u.home + "/Link.app"};
                for (const auto& [id, b] : world_.bundles)
                    if (b.path != mine) existing.push_back(b.path);
                return Op{'m', mine, pick(existing)};
            }
            default: {
                // A bundle in one applications folder is sent to the other if its name is free
                // there; otherwise the move names the bundle itself as its target.
                if (inApplications(mine)) {
                    const std::string to =
                        (parentOf(mine) == "/Applications" ? "/Applications/Utilities/" : "/Applications/") +
                        name;
                    if (!view.exists(to)) return Op{'m', mine, to};
                }
                return Op{'m', mine, mine};
            }
        }
    }

    const World& world_;
    std::mt19937_64& random_;
    bool sameFileSystem_;
};

// ---------------------------------------------------------------------------------------
// The round.

enum class Pred { succeed, fail, either };

// One way the batch may have run: its first `done` operations; the next perhaps in part
// (`cut`, by a kill); the last done with what changed in its source kept in view (`kept`).
struct Candidate {
    std::size_t done;
    bool cut;
    bool kept;
};

// The answer of a move that was done but kept what changed in the source after the copy.
constexpr const char* kKeptAnswer =
    "the bundle was moved, but what changed in the source during the move was kept";

struct Soaker {
    Options options;
    std::mt19937_64 random;
    Universe universe;
    World& world;
    Platform::Fd listening;
    std::optional<E2e::Child> daemon;
    int round = 0;
    int violations = 0;
    // How long the batches of recent rounds took (of kill rounds apart: theirs may be renames only).
    double lastSpan = 0.05, killSpan = 0.02;
    struct {
        long batches = 0, operations = 0, refused = 0, failed = 0, cut = 0, kills = 0, writes = 0,
             confirmed = 0, leftovers = 0, restarts = 0, beside = 0;
    } count;
    // Copies found beside their sources this round and removed, as their users would.
    std::set<std::string> dropped;
    std::string roundLog;
    // Bundles that their writers change while they are copied this round: such a copy may be
    // discarded ("the source changed during the move").
    std::set<std::string> raced;
    // Directories in view that hold no known bundle, by path: judged with the batches.
    std::map<std::string, Tree> remnants;

    explicit Soaker(const Options& o)
        : options(o), random(o.seed), universe(options, random), world(universe.world) {}

    // Prints and counts but does not end the round; run() compares the count with the limit
    // between rounds. The log is printed as it stands, so it must be filled before the checks that
    // may call this.
    void violation(const std::string& what) {
        ++violations;
        std::printf("VIOLATION %d in round %d (seed %llu): %s\n", violations, round,
                    static_cast<unsigned long long>(options.seed), what.c_str());
        std::printf("  the round:\n%s", roundLog.c_str());
        std::fflush(stdout);
    }

    void startDaemon() {
        // The old child goes before the new one starts. The listening socket stays open in the
        // soak throughout, so a client that connects in between waits in its queue instead of
        // being refused.
        daemon.reset();
        daemon.emplace(E2e::startDaemon({.activationSocket = listening.get()}));
        ++count.restarts;
    }

    // Waits until the daemon serves (after its start it first sweeps /Applications).
    bool served() {
        // Connects as the first user and not as root, in a child whose exit status carries the
        // result. A child that has not ended in the time allowed counts as a daemon that does not
        // serve.
        E2e::Child child = E2e::spawnAs(E2e::User{world.users[0].uid, world.users[0].uid}, [] {
            try {
                auto client = KolvaneClient::Client::connect(E2e::socketPath());
                return client.version() == "1" ? 0 : 1;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "soak: version: %s\n", e.what());
                return 1;
            }
        });
        const auto status = child.waitFor(E2e::patience(E2e::Seconds(30)));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    std::string describe(const Plan& p) const {
        std::string text = "    " + world.users[std::size_t(p.user)].name + ":";
        for (const Op& op : p.ops) {
            text += std::string(" [") +
                    (op.kind == 'm'   ? "move "
                     : op.kind == 'c' ? "chown "
                                      : "touch ") +
                    op.a;
            if (op.kind == 'm') text += " " + op.b;
            text += "]";
        }
        return text + "\n";
    }

    // Every refusal the batch may get, over the states the contended paths may be in.
    void precheck(Plan& p, const std::set<std::string>& contended,
                  const std::map<std::string, std::set<uid_t>>& claimants) {
        const View base = View::of(world);
        std::vector<std::string> open;
        for (const std::string& path : p.paths)
            if (contended.count(path)) open.push_back(path);
        // Each contended path multiplies the views: absent, or present with each possible owner,
        // which is its present owner or any user who moves something there. A free path with two
        // claimants gives 3 views, and two such paths give 9.
        std::vector<View> views{base};
        for (const std::string& path : open) {
            std::vector<View> more;
            for (const View& v : views) {
                View absent = v;
                absent.items.erase(path);
                more.push_back(absent);
                std::set<uid_t> owners = claimants.count(path) ? claimants.at(path) : std::set<uid_t>{};
                if (const auto o = base.owner(path)) owners.insert(*o);
                for (uid_t owner : owners) {
                    View present = v;
                    present.items[path] = owner;
                    more.push_back(present);
                }
            }
            views = more;
        }
        // Within one view the whole batch is checked against the same state, without applying its
        // earlier operations, and the first refusal is the answer. Each view adds either a refusal
        // or mayPass.
        for (const View& v : views) {
            std::optional<std::string> first;
            for (const Op& op : p.ops) {
                const auto mine = modelCheck(world, p.user, op, v);
                const auto theirs = projectCheck(world, p.user, op, v);
                if (mine != theirs)
                    violation("the soak's policy model and HelperPolicy disagree on " + op.wire()[0] + " " +
                              op.a + " " + op.b + ": model " + mine.value_or("(allowed)") +
                              ", HelperPolicy " + theirs.value_or("(allowed)"));
                if (theirs) {
                    first = theirs;
                    break;
                }
            }
            if (first) {
                p.refusals.insert(*first);
            } else {
                p.mayPass = true;
            }
        }
    }

    // A batch played through in memory. The view says what the policy would see, `at` and `where`
    // say where the bundles are, and `expect` gathers what checkBundle() has to look for.
    struct Sim {
        View view;
        std::map<std::string, std::string> at;  // path → bundle
        std::map<std::string, Expect> expect;   // bundle → what the batch did to it
        // bundle → path, the inverse of `at`; doOp() has to change both.
        std::map<std::string, std::string> where;
    };

    Sim startSim(const Plan& p, int64_t startNs) const {
        Sim s{View::of(world), {}, {}, {}};
        for (const auto& [id, b] : world.bundles) {
            s.at[b.path] = id;
            s.where[id] = b.path;
            Expect e;
            e.chownUid = world.uidOf(p.user);
            e.touchAfterNs = startNs - coarseLagNs();
            e.checkHoles = options.checkHoles;
            s.expect[id] = e;
        }
        return s;
    }

    // What executing `op` must do in `s` (the batch's earlier operations done).
    Pred predict(const Plan& p, const Op& op, const Sim& s, const std::set<std::string>& contended) const {
        const bool open = contended.count(op.a) || (op.kind == 'm' && contended.count(op.b));
        const auto src = s.at.find(op.a);
        if (src == s.at.end()) return open ? Pred::either : Pred::fail;
        // Any item at the name stops the rename, a dangling link too (which the policy counts as absent).
        if (op.kind == 'm' && (s.view.items.count(op.b) || s.view.isLink(op.b)))
            return open ? Pred::either : Pred::fail;
        if (modelCheck(world, p.user, op, s.view)) return open ? Pred::either : Pred::fail;
        const bool across = copies(op);
        if (across && world.bundles.at(src->second).foreign >= 0)
            return Pred::fail;  // a copy would hand over another user's file
        if (across && raced.count(src->second)) return Pred::either;
        return open ? Pred::either : Pred::succeed;
    }

    // A move between file systems: a copy, then the source put out of sight.
    static bool copies(const Op& op) {
        return op.kind == 'm' && World::fileSystemOf(parentOf(op.a)) != World::fileSystemOf(parentOf(op.b));
    }

    void doOp(const Op& op, Sim& s, Done how) const {
        // Throws when no bundle is at op.a, so callers look in `at` first.
        const std::string id = s.at.at(op.a);
        Expect& e = s.expect[id];
        if (op.kind == 'm') {
            s.at.erase(op.a);
            s.at[op.b] = id;
            s.where[id] = op.b;
            const uid_t owner = s.view.items[op.a];
            s.view.items.erase(op.a);
            s.view.items[op.b] = owner;
        } else if (op.kind == 'c') {
            // A certain chown stays certain; a later one that perhaps ran must not weaken what the
            // check demands.
            e.chown = e.chown == Done::yes ? Done::yes : how;
        } else {
            e.touch = e.touch == Done::yes ? Done::yes : how;
        }
    }

    using Found = std::map<std::string, std::vector<std::pair<std::string, Tree>>>;

    // Problems of the user's bundles if the batch ran exactly its first `c.done` operations
    // (the next perhaps in part when the batch was cut; the last with what changed in its
    // source kept when `c.kept`). `consumed` gets the remainders found where they may be.
    std::vector<std::string> fate(const Plan& p, const Candidate& c, const Found& found,
                                  const std::map<std::string, std::vector<Record>>& records, int64_t startNs,
                                  const std::set<std::string>& touchedByOthers,
                                  const std::set<std::string>& contended, std::set<std::string>& consumed) {
        const std::size_t done = c.done;
        const bool cut = c.cut;
        Sim s = startSim(p, startNs);
        std::vector<std::string> problems;
        std::string keptId, keptFrom;
        for (std::size_t i = 0; i < done; ++i) {
            if (predict(p, p.ops[i], s, contended) == Pred::fail)
                problems.push_back("op " + std::to_string(i) + " had to fail");
            if (!s.at.count(p.ops[i].a)) return {"op " + std::to_string(i) + " has no source"};
            if (c.kept && i + 1 == done) {
                keptId = s.at.at(p.ops[i].a);
                keptFrom = p.ops[i].a;
            }
            doOp(p.ops[i], s, Done::yes);
        }
        if (cut && !c.kept && done < p.ops.size() && p.ops[done].kind != 'm' && s.at.count(p.ops[done].a))
            doOp(p.ops[done], s, Done::perhaps);
        // A copying move cut after its copy was published and before its source was out of
        // sight leaves the bundle whole in both places; the user removes one of the two.
        std::string besideId, besideAt;
        if (cut && !c.kept && done < p.ops.size() && copies(p.ops[done]) && s.at.count(p.ops[done].a)) {
            besideId = s.at.at(p.ops[done].a);
            besideAt = p.ops[done].b;
        }
        for (const auto& [id, b] : world.bundles) {
            if (b.owner != p.user) continue;
            const std::string& want = s.where[id];
            const auto it = found.find(id);
            std::vector<std::string> places;
            const Tree* beside = nullptr;
            if (it != found.end())
                for (const auto& [path, tree] : it->second) {
                    if (id == besideId && path == besideAt && it->second.size() == 2)
                        beside = &tree;
                    else
                        places.push_back(path);
                }
            if (places.empty()) {
                problems.push_back(id + " is lost: expected at " + want);
                continue;
            }
            if (places.size() > 1) {
                std::string text = id + " is there " + std::to_string(places.size()) + " times:";
                for (const auto& place : places) text += " " + place;
                problems.push_back(text);
                continue;
            }
            if (places[0] != want) {
                problems.push_back(id + " is at " + places[0] + ", expected at " + want);
                continue;
            }
            Expect e = s.expect[id];
            if (e.touch != Done::yes && (touchedByOthers.count(b.path) || touchedByOthers.count(want)))
                e.touch = Done::perhaps;
            if (id == keptId) {
                e.keptAnswer = true;
                e.keptPartly = cut;
                // Under the source's name, or beside it when that was taken meanwhile.
                for (const auto& [path, tree] : remnants) {
                    if (path == keptFrom || path.rfind(keptFrom + " (kept ", 0) == 0) {
                        e.kept = &tree;
                        consumed.insert(path);
                        break;
                    }
                }
            }
            const auto rec = records.find(id);
            const std::vector<Record> none;
            const std::vector<Record>& changes = rec == records.end() ? none : rec->second;
            const Tree* tree = nullptr;
            for (const auto& [path, t] : it->second)
                if (path == want) tree = &t;
            for (const std::string& problem : checkBundle(world, b, *tree, changes, e))
                problems.push_back(id + " at " + want + ": " + problem);
            if (beside) {
                Expect copy = e;
                copy.copyOfSource = true;
                if (touchedByOthers.count(besideAt)) copy.touch = Done::perhaps;
                for (const std::string& problem : checkBundle(world, b, *beside, changes, copy))
                    problems.push_back(id + " at " + besideAt + " (beside its source): " + problem);
                consumed.insert(besideAt);
            }
        }
        return problems;
    }

    // Reads every watched place: the bundles by identity, and what else is there.
    Found scan(bool restarted) {
        Found found;
        std::set<std::string> fixtures;
        for (const Fixture& f : world.fixtures) fixtures.insert(f.path);
        for (const std::string& dir : world.places()) {
            DIR* listing = opendir(dir.c_str());
            if (!listing) {
                violation("the place " + dir + " cannot be read: " + std::strerror(errno));
                continue;
            }
            std::vector<std::string> names;
            while (const dirent* d = readdir(listing))
                if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                    names.emplace_back(d->d_name);
            closedir(listing);
            std::string error;
            for (const std::string& name : names) {
                const std::string path = dir + "/" + name;
                if (fixtures.count(path) || path == "/Applications/Utilities") continue;
                bool isPlace = false;
                // Some places lie inside others, the Trash in the home and Utilities in
                // /Applications; each is read in its own turn and is no stray item of the outer
                // one.
                for (const std::string& place : world.places()) isPlace |= place == path;
                if (isPlace) continue;
                Entry e;
                if (!readEntry(path, e)) continue;
                if (name[0] == '.' && name.find("kolvane") != std::string::npos) {
                    ++count.leftovers;
                    // A staging copy is root's and closed to others; what a move puts out of
                    // sight of the source may keep the user's own owner.
                    const bool reachable = name.find(".kolvane-staging-") != std::string::npos &&
                                           (e.uid != 0 || (e.mode & 077) != 0);
                    // The mask 077 covers the rights of group and others: 0700 gives 0 and passes,
                    // 0750 gives 050 and is reported.
                    if (reachable)
                        violation("a staging item others can reach: " + path + " uid " +
                                  std::to_string(e.uid) + " mode " + std::to_string(e.mode));
                    // `restarted` is passed after served() has succeeded, so the sweep at the
                    // start is over by the time this folder is read.
                    if (restarted && dir == "/Applications")
                        violation("staging left in /Applications after the daemon started again: " + path);
                    // What no sweep will take is reported once.
                    if (reachable || (restarted && dir == "/Applications")) removeTree(path);
                    continue;
                }
                if (e.type != 'd') {
                    violation("something else in view: " + path + " (" + std::string(1, e.type) + ")");
                    removeTree(path);
                    continue;
                }
                // Moves change the name, so a bundle is known by the identity inside it; the name
                // of the folder plays no part.
                std::string id;
                if (FILE* f = std::fopen((path + "/Contents/id").c_str(), "re")) {
                    char text[32] = {};
                    if (std::fgets(text, sizeof text, f)) id = text;
                    std::fclose(f);
                    while (!id.empty() && id.back() == '\n') id.pop_back();
                }
                Tree tree;
                // Nothing is reported yet: judge() may claim such a folder as the remainder of a
                // move, and runRound() reports those left over.
                if (id.empty() || !world.bundles.count(id) || !readTree(path, tree, error)) {
                    // Judged with the batches: what a move kept of its source, or half-made.
                    readTree(path, remnants[path], error);
                    continue;
                }
                found[id].push_back({path, tree});
            }
        }
        for (const Fixture& f : world.fixtures) {
            Entry now;
            if (!readEntry(f.path, now)) {
                violation(f.path + " is gone");
                continue;
            }
            // Times are left out of the comparison, but the inode is in it, so a fixture replaced
            // by an equal file is noticed.
            if (now.uid != f.entry.uid || now.gid != f.entry.gid || now.hash != f.entry.hash ||
                now.mode != f.entry.mode || now.target != f.entry.target || now.ino != f.entry.ino)
                violation(f.path + " changed: owner " + std::to_string(now.uid) + ", mode " +
                          std::to_string(now.mode));
        }
        // No copy of a user's shared file anywhere: only the file itself, still theirs.
        for (const auto& [id, places] : found) {
            for (const auto& [path, tree] : places) {
                for (const auto& [rel, e] : tree) {
                    for (const auto& [user, theirs] : world.sharedFiles) {
                        // The bundle that holds Docs/foreign has the same inode as the shared file
                        // and passes; equal bytes under another inode or device are a copy.
                        if (e.type == 'f' && e.hash == theirs.hash &&
                            (e.ino != theirs.ino || e.dev != theirs.dev))
                            violation("a copy of " + world.users[std::size_t(user)].name + "'s file at " +
                                      path + "/" + rel + ", owned by " + std::to_string(e.uid));
                    }
                }
            }
        }
        return found;
    }

    // Takes a bundle out of the universe after a violation and makes a fresh one, so that
    // one fault is reported once.
    void replace(const std::string& id, const Found& found) {
        // A copy and not a reference, because the entry is erased before the last use of `b`.
        const Bundle b = world.bundles.at(id);
        if (const auto it = found.find(id); it != found.end())
            for (const auto& [path, tree] : it->second) removeTree(path);
        // The path from before the round is cleared too, in case something without a readable
        // identity is left there.
        removeTree(b.path);
        world.bundles.erase(id);
        // Root's bundle is not made again, so later rounds go on without it.
        if (b.owner < 0) return;
        // The second character of the identity is the kind: for b2g7 it is 2, and the user gets a
        // new bundle of the same sort.
        const int k = b.id[1] - '0';
        universe.newBundle(b.owner, k);
    }

    void runRound() {
        ++round;
        roundLog.clear();
        dropped.clear();
        const int64_t startNs = wallNs();
        // A round that kills the daemon; unless kills may hit copies, its moves are renames.
        const bool kill = std::uniform_real_distribution<double>(0, 1)(random) < options.killChance;
        Planner planner(world, random, kill && !options.killDuringCopies);
        std::vector<Plan> plans;
        for (int u = 0; u < int(world.users.size()); ++u) plans.push_back(planner.plan(u));
        // Paths in the applications folders that more than one user's batch names.
        std::map<std::string, std::set<int>> users;
        std::map<std::string, std::set<uid_t>> claimants;
        for (const Plan& p : plans) {
            for (const std::string& path : p.paths)
                if (inApplications(path)) users[path].insert(p.user);
            for (const Op& op : p.ops)
                if (op.kind == 'm' && inApplications(op.b)) claimants[op.b].insert(world.uidOf(p.user));
        }
        std::set<std::string> contended;
        for (const auto& [path, who] : users)
            if (who.size() > 1) contended.insert(path);
        bool across = false;
        for (const Plan& p : plans) across |= !p.movedAcross.empty();
        for (const Plan& p : plans) roundLog += describe(p);
        for (Plan& p : plans) precheck(p, contended, claimants);

        // The writers.
        const std::vector<Mutation> kinds{Mutation::rewrite, Mutation::create, Mutation::grow, Mutation::spin,
                                          Mutation::swap,    Mutation::door,   Mutation::hop};
        struct Writer {
            std::optional<E2e::Child> child;
            int stop = -1, records = -1;
        };
        std::vector<Writer> writers(plans.size());
        raced.clear();
        for (std::size_t u = 0; u < plans.size(); ++u) {
            MutatorPlan mp;
            for (const auto& [id, b] : world.bundles) {
                if (b.owner != int(u)) continue;
                const bool moving = plans[u].movedAcross.count(id) != 0;
                // The hard-link race needs the copy: its file is moved about whatever else is raced.
                const bool hop = b.foreign >= 0 && moving && !options.raceMoves;
                if (moving && !options.raceMoves && !hop) continue;
                mp.targets.push_back({b.path, id, b.foreign >= 0, hop, moving && !hop && random() % 2 == 0});
                if (moving) raced.insert(id);
            }
            mp.kinds = kinds;
            mp.seed = random();
            mp.round = uint32_t(round);
            int stop[2], out[2];
            must(pipe2(stop, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0, "pipe2");
            (void)fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
            mp.stopFd = stop[0];
            mp.outFd = out[1];
            const uid_t uid = world.users[u].uid;
            writers[u].child.emplace(E2e::spawnAs(E2e::User{uid, uid}, [mp] {
                keepOnly({mp.stopFd, mp.outFd});
                return runMutator(mp);
            }));
            close(stop[0]);
            close(out[1]);
            writers[u].stop = stop[1];
            writers[u].records = out[0];
        }

        // The clients, each after a moment of its own so that the writers are at work.
        struct Client {
            std::optional<E2e::Child> child;
            int out = -1;
            Answer answer;
            bool done = false;
            Clock::time_point started;
        };
        std::vector<Client> clients(plans.size());
        for (std::size_t u = 0; u < plans.size(); ++u) {
            int out[2];
            must(pipe2(out, O_CLOEXEC) == 0, "pipe2");
            HelperShared::KolvaneHelperProtocol::Batch batch;
            for (const Op& op : plans[u].ops) batch.push_back(op.wire());
            const unsigned delayUs = unsigned(random() % 3000);
            const uid_t uid = world.users[u].uid;
            const int fd = out[1];
            clients[u].answer.sentNs = wallNs();
            clients[u].started = Clock::now();
            clients[u].child.emplace(E2e::spawnAs(E2e::User{uid, uid}, [batch, delayUs, fd] {
                keepOnly({fd});
                usleep(delayUs);
                std::string reply;
                try {
                    auto client = KolvaneClient::Client::connect(E2e::socketPath());
                    const auto result = client.run(batch);
                    reply = result.success ? "S" : "F" + result.message.value_or("");
                } catch (const std::exception& e) {
                    reply = std::string("E") + e.what();
                }
                return write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1;
            }));
            close(out[1]);
            clients[u].out = out[0];
            count.operations += long(plans[u].ops.size());
        }
        count.batches += long(plans.size());

        // A kill, perhaps, at a random moment while the batches run.
        if (across && kill && !options.killDuringCopies)
            throw std::logic_error("a copy in a round of renames");
        const auto killAt =
            Clock::now() +
            std::chrono::microseconds(int64_t(
                std::uniform_real_distribution<double>(0, (kill ? killSpan : lastSpan) * 1.2)(random) * 1e6));
        bool killed = false, stuck = false;
        const auto started = Clock::now();
        const auto deadline = started + E2e::patience(E2e::Seconds(120));
        double span = 0;
        for (;;) {
            bool pending = false;
            for (Client& c : clients) {
                if (c.done) continue;
                if (c.child->poll()) {
                    c.done = true;
                    char buffer[8192];
                    std::string text;
                    for (ssize_t n; (n = read(c.out, buffer, sizeof buffer)) > 0;)
                        text.append(buffer, std::size_t(n));
                    close(c.out);
                    c.answer.kind = text.empty() ? 'E' : text[0];
                    c.answer.message = text.empty() ? "the client ended without an answer" : text.substr(1);
                    c.answer.seconds = std::chrono::duration<double>(Clock::now() - c.started).count();
                    span = std::max(span, c.answer.seconds);
                } else {
                    pending = true;
                }
            }
            if (!pending) break;
            if (kill && !killed && Clock::now() >= killAt) {
                ::kill(daemon->pid(), SIGKILL);
                daemon->waitFor(E2e::Seconds(10));
                killed = true;
                ++count.kills;
                startDaemon();
            }
            if (Clock::now() > deadline) {
                // No answer: what every thread of the daemon, and of each client still waiting,
                // is doing explains it; then the daemon goes, as a kill would take it.
                std::printf(
                    "kolvane_soak: no answer in round %d (seed %llu) after %.0f s; daemon pid %d:\n%s", round,
                    static_cast<unsigned long long>(options.seed),
                    std::chrono::duration<double>(Clock::now() - started).count(), int(daemon->pid()),
                    threadStacks(daemon->pid(), Sandbox::selfDirectory() + "/" + KOLVANE_E2E_DAEMON).c_str());
                // The users' fronts: the daemon's children, the same program.
                for (const pid_t front : childrenOf(daemon->pid()))
                    std::printf(
                        "kolvane_soak: the daemon's child, pid %d:\n%s", int(front),
                        threadStacks(front, Sandbox::selfDirectory() + "/" + KOLVANE_E2E_DAEMON).c_str());
                for (std::size_t u = 0; u < clients.size(); ++u) {
                    Client& c = clients[u];
                    if (c.done) continue;
                    std::printf("kolvane_soak: %s's client, pid %d, without an answer:\n%s",
                                world.users[u].name.c_str(), int(c.child->pid()),
                                threadStacks(c.child->pid()).c_str());
                    c.done = true;
                    c.answer.kind = 'T';
                    close(c.out);
                    c.child.reset();
                }
                std::fflush(stdout);
                ::kill(daemon->pid(), SIGKILL);
                daemon->waitFor(E2e::Seconds(10));
                killed = stuck = true;
                startDaemon();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        if (span > 0 && !killed)
            (kill ? killSpan : lastSpan) = 0.7 * (kill ? killSpan : lastSpan) + 0.3 * std::min(span, 2.0);

        std::map<std::string, std::vector<Record>> records;
        for (Writer& w : writers) {
            close(w.stop);
            w.child->waitFor(E2e::patience(E2e::Seconds(30)));
            Record r;
            while (read(w.records, &r, sizeof r) == sizeof r) {
                r.id[sizeof r.id - 1] = '\0';
                records[r.id].push_back(r);
                ++count.writes;
                if (r.status == Status::confirmed) ++count.confirmed;
            }
            close(w.records);
        }
        if (!killed && daemon->poll()) {
            violation("the daemon ended by itself: " + E2e::describeStatus(daemon->poll()));
            startDaemon();
            killed = true;
        }
        if (killed && !served()) fatal("the daemon does not serve after its start");

        for (std::size_t u = 0; u < plans.size(); ++u) {
            const Answer& a = clients[u].answer;
            roundLog +=
                "    " + world.users[u].name + " got " + std::string(1, a.kind) + " " + a.message + "\n";
        }
        if (stuck)
            roundLog +=
                "    (no answer in time: the daemon's threads are printed before, then it was killed and "
                "started again)\n";
        else if (killed)
            roundLog += "    (the daemon was killed and started again)\n";
        const auto checkStart = Clock::now();
        Found found = scan(killed);
        std::set<std::string> touched;  // by anyone: others' bundles may change time
        std::map<int, std::set<std::string>> touchedBy;
        for (const Plan& p : plans)
            for (const Op& op : p.ops)
                if (op.kind == 't') touchedBy[p.user].insert(op.a);
        std::set<std::string> broken;
        for (std::size_t u = 0; u < plans.size(); ++u) {
            std::set<std::string> byOthers;
            for (const auto& [who, paths] : touchedBy)
                if (who != int(u)) byOthers.insert(paths.begin(), paths.end());
            judge(plans[u], clients[u].answer, killed, found, records, startNs, byOthers, contended, broken);
        }
        // Root's bundle: only touched, by anyone.
        for (auto& [id, b] : world.bundles) {
            if (b.owner >= 0) continue;
            std::set<std::string> all;
            for (const auto& [who, paths] : touchedBy) all.insert(paths.begin(), paths.end());
            Expect e;
            e.touch = all.count(b.path) ? Done::perhaps : Done::no;
            const auto it = found.find(id);
            if (it == found.end() || it->second.size() != 1 || it->second[0].first != b.path) {
                violation(id + " (root's) is not at " + b.path);
                broken.insert(id);
                continue;
            }
            for (const std::string& problem : checkBundle(world, b, it->second[0].second, {}, e)) {
                violation(id + " (root's): " + problem);
                broken.insert(id);
            }
        }
        for (const auto& [id, places] : found)
            if (!world.bundles.count(id)) violation("an unknown bundle " + id);
        for (const auto& [path, what] : remnants) {
            std::string text = "a half-made or partly removed bundle in view: " + path + " (" +
                               std::to_string(what.size()) + " entries";
            int shown = 0;
            for (const auto& [rel, x] : what)
                if (!rel.empty() && shown++ < 6) text += ", " + rel;
            violation(text + ")");
            removeTree(path);
        }
        remnants.clear();
        for (const std::string& id : broken) replace(id, found);
        for (auto& [id, b] : world.bundles) {
            if (broken.count(id)) continue;
            const auto it = found.find(id);
            if (it == found.end()) continue;
            std::vector<const std::pair<std::string, Tree>*> left;
            for (const auto& place : it->second)
                if (!dropped.count(place.first)) left.push_back(&place);
            if (left.size() == 1) {
                b.path = left[0]->first;
                b.tree = left[0]->second;
            }
        }
        universe.maintain();
        if (options.verbose)
            std::printf("round %d (batches %.3f s, check %.3f s):\n%s", round, span,
                        std::chrono::duration<double>(Clock::now() - checkStart).count(), roundLog.c_str());
    }

    void judge(const Plan& p, const Answer& a, bool killed, const Found& found,
               const std::map<std::string, std::vector<Record>>& records, int64_t startNs,
               const std::set<std::string>& byOthers, const std::set<std::string>& contended,
               std::set<std::string>& broken) {
        const std::size_t n = p.ops.size();
        std::vector<Candidate> candidates;
        std::string problem;
        switch (a.kind) {
            case 'S':
                if (!p.mayPass) problem = "the batch succeeded, but the policy refuses it";
                candidates.push_back({n, false, false});
                break;
            case 'F':
                if (p.refusals.count(a.message)) {
                    ++count.refused;
                    candidates.push_back({0, false, false});
                } else {
                    ++count.failed;
                }
                if (p.mayPass) {
                    Sim s = startSim(p, startNs);
                    for (std::size_t i = 0; i < n; ++i) {
                        const Pred pred = predict(p, p.ops[i], s, contended);
                        if (pred != Pred::succeed) candidates.push_back({i, false, false});
                        // Moved, but what changed in the source meanwhile was kept: it counts as
                        // done, and the batch stops there.
                        if (pred != Pred::fail && p.ops[i].kind == 'm' &&
                            a.message.find(kKeptAnswer) != std::string::npos)
                            candidates.push_back({i + 1, false, true});
                        if (pred == Pred::fail || !s.at.count(p.ops[i].a)) break;
                        doOp(p.ops[i], s, Done::yes);
                    }
                }
                if (candidates.empty()) {
                    std::string expected;
                    for (const std::string& r : p.refusals) expected += "\n      " + r;
                    problem = "an answer the model does not allow: " + a.message +
                              (expected.empty() ? "" : "\n    the policy's refusals would be:" + expected);
                }
                break;
            case 'E':
            case 'T':
                if (!killed || a.kind == 'T')
                    problem = a.kind == 'T' ? "no answer in time"
                                            : "the connection broke without a kill: " + a.message;
                ++count.cut;
                for (std::size_t i = 0; i <= n; ++i) {
                    candidates.push_back({i, true, false});
                    // A copying move killed while it removed a source that had changed after
                    // its confirmation: what was left of the source is back in view (the batch
                    // would have stopped there).
                    if (i < n && copies(p.ops[i])) candidates.push_back({i + 1, true, true});
                }
                break;
            default:
                problem = "a client that did not answer: " + a.message;
        }
        std::vector<std::string> seen;  // what each way the batch may have run would leave wrong
        bool matched = false;
        for (const Candidate& c : candidates) {
            std::set<std::string> consumed;
            const auto problems = fate(p, c, found, records, startNs, byOthers, contended, consumed);
            if (problems.empty()) {
                matched = true;
                for (const std::string& path : consumed) {
                    // A remainder kept at the source's place, or a copy beside its source.
                    if (!remnants.erase(path)) {
                        ++count.beside;
                        dropped.insert(path);
                    }
                    removeTree(path);
                }
                break;
            }
            if (seen.size() < 6) {
                seen.push_back("if " + std::to_string(c.done) + " of its operations were done" +
                               (c.cut ? " (the next perhaps in part)" : "") +
                               (c.kept ? " (the last keeping what changed in its source)" : "") + ":");
                for (const std::string& text : problems) seen.push_back("  " + text);
            }
        }
        if (!matched && !candidates.empty()) {
            problem +=
                (problem.empty() ? "" : "; ") + std::string("what was found is no outcome the model allows");
            for (const std::string& text : seen) problem += "\n    " + text;
        }
        if (!problem.empty()) {
            violation(world.users[std::size_t(p.user)].name + "'s batch: " + problem);
            if (!matched)
                for (const auto& [id, b] : world.bundles)
                    if (b.owner == p.user) broken.insert(id);
        }
    }

    int run() {
        std::printf("kolvane_soak: seed %llu, %d users, %.0f s%s%s\n",
                    static_cast<unsigned long long>(options.seed), options.users, options.duration,
                    options.raceMoves ? "" : ", --no-race-moves",
                    options.killDuringCopies ? "" : ", --no-kill-during-copies");
        std::fflush(stdout);
        // The programs are copied before any child exists (see Programs.h).
        (void)E2e::daemonPath();
        // The users and their folders have to exist before the daemon starts, and served()
        // connects as the first of them.
        universe.setUp();
        listening = E2e::listenOnSocketPath();
        startDaemon();
        if (!served()) fatal("the daemon does not serve");
        const auto end = Clock::now() + std::chrono::duration<double>(options.duration);
        auto nextReport = Clock::now() + std::chrono::seconds(60);
        // Time and limit are looked at between rounds, so a run may last one round longer than
        // asked.
        while (Clock::now() < end && violations < options.maxViolations) {
            runRound();
            if (Clock::now() >= nextReport) {
                nextReport += std::chrono::seconds(60);
                summary("progress");
            }
        }
        summary("done");
        return violations == 0 ? 0 : 1;
    }

    void summary(const char* what) {
        std::printf(
            "kolvane_soak %s: seed %llu, %d rounds, %ld batches with %ld operations (%ld refused, %ld "
            "failed, %ld cut "
            "by a kill), %ld kills of the daemon while batches ran, %ld writes by the users (%ld confirmed), "
            "%ld staging items seen, %ld bundles whole in both places after a kill, violations: %d\n",
            what, static_cast<unsigned long long>(options.seed), round, count.batches, count.operations,
            count.refused, count.failed, count.cut, count.kills, count.writes, count.confirmed,
            count.leftovers, count.beside, violations);
        std::fflush(stdout);
    }
};

}  // namespace

}  // namespace Soak

int main(int argc, char** argv) {
    // The arguments come first, so --help works without root and outside the sandbox.
    const Soak::Options options = Soak::parse(argc, argv);
    if (geteuid() != 0) Soak::fatal("must run as root, inside the test sandbox");
    const char* sandbox = std::getenv("KOLVANE_SANDBOX");
    if (!sandbox || std::strcmp(sandbox, "1") != 0)
        Soak::fatal("must run inside the test sandbox: tests/sandbox/sandbox.sh kolvane_soak ...");
    // By lines, so progress shows at once even when the output goes to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A write to a pipe or socket whose reader is gone then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    try {
        Soak::Soaker soaker(options);
        return soaker.run();
    } catch (const std::exception& e) {
        Soak::fatal(e.what());
    }
}
