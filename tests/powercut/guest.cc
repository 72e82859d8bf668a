// The power-cut test's program inside the virtual machine (see powercut.py): it makes the
// bundles, says what each place holds after a boot, and then asks the daemon for random
// batches, as the user alice, until the power goes.
//
//   powercut_guest setup                    makes the bundles in /home/alice, says them, syncs
//   powercut_guest run SEED SUPERVISOR DAEMON
//                                           says what the places hold, starts the daemon as its
//                                           socket unit would, then runs batches for ever
//
// Everything it says goes to the second serial port (/dev/ttyS1; standard output when that is
// absent), one line each, drained before it goes on, so that what the host read is what
// happened before:
//   BUNDLE <place> <name> <digest> <entries> <foreign> <root mtime> <foreign linked>
//                                          a bundle in view
//   HIDDEN <place> <name>                  a staging or hidden item
//   OTHER <place> <name>                   anything else
//   CHECKED                                the places were said
//   SEND <id> <op>[,<op>...] <name>        a batch about to be sent
//   PUBLISHED <id>                         the move's destination name appeared
//   ANSWER <id> ok | fail <message> | unknown <message>
//   STATE <name> <places> <foreign> <root mtime>   the bundle after the answer
//   RESOLVE <name> / RESOLVED <name>        a bundle found in both places, its home copy removed
//   SWEPT                                   the first move of the boot succeeded; HIDDEN lines
//                                          before it are what its sweeps left
// The digest covers every entry of the bundle: its relative path, type, mode, size, content
// (SHA-256), link target, hard-link group, modification time (not the bundle's own, said
// apart: touch changes it), and whether a large file keeps its holes. Owners are said apart
// as the count of entries not owned by alice (a chown gives most of them to her).

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KolvaneClient/Client.h"

namespace {

constexpr uid_t kAlice = 61001;
constexpr uid_t kBob = 61002;
constexpr std::int64_t kLargeFile = 1 << 20;
const std::string kApps = "/Applications";
const std::string kHome = "/home/alice";
const std::string kSocket = "/run/com.kolvane.desktop.helper";

int out = STDOUT_FILENO;

void say(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    (void)::tcdrain(out);
}

void openPort() {
    const int fd = ::open("/dev/ttyS1", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        (void)::tcsetattr(fd, TCSANOW, &tio);
    }
    out = fd;
}

[[noreturn]] void die(const std::string& what) {
    say("ERROR " + what + ": " + std::strerror(errno));
    std::exit(1);
}

// --- Digest ----------------------------------------------------------------------------------

struct Sha {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx); }
    Sha(const Sha&) = delete;
    Sha& operator=(const Sha&) = delete;
    void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
    void add(const std::string& s) { add(s.data(), s.size() + 1); }  // with its NUL
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        std::string s;
        char b[3];
        for (unsigned i = 0; i < len; ++i) {
            std::snprintf(b, sizeof b, "%02x", md[i]);
            s += b;
        }
        return s;
    }
};

struct Summary {
    std::string digest;
    long entries = 0;
    long foreign = 0;
    long foreignLinked = 0;  // of those, files with other names: a chown leaves them as they are
    std::string rootTime;
};

std::string timeOf(const struct timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

struct Walker {
    Sha sha;
    Summary summary;
    std::map<std::pair<dev_t, ino_t>, std::string> links;

    void entry(const std::string& path, const std::string& rel) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) die("lstat " + path);
        ++summary.entries;
        if (st.st_uid != kAlice || st.st_gid != kAlice) ++summary.foreign;
        sha.add(rel);
        sha.add(std::to_string(st.st_mode));
        if (rel.empty()) {
            summary.rootTime = timeOf(st.st_mtim);
        } else {
            sha.add(timeOf(st.st_mtim));
        }
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> names;
            DIR* d = ::opendir(path.c_str());
            if (d == nullptr) die("opendir " + path);
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
            std::sort(names.begin(), names.end());
            for (const auto& n : names) entry(path + "/" + n, rel.empty() ? n : rel + "/" + n);
            return;
        }
        sha.add(std::to_string(st.st_size));
        if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) die("readlink " + path);
            target.resize(static_cast<std::size_t>(n));
            sha.add(target);
            return;
        }
        if (st.st_nlink > 1) {
            if (st.st_uid != kAlice || st.st_gid != kAlice) ++summary.foreignLinked;
            sha.add("links " + std::to_string(st.st_nlink));
            auto [it, first] = links.emplace(std::make_pair(st.st_dev, st.st_ino), rel);
            if (!first) {
                sha.add("= " + it->second);
                return;
            }
        }
        if (st.st_size >= kLargeFile) sha.add(st.st_blocks * 512 < st.st_size ? "holes" : "whole");
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) die("open " + path);
        std::vector<char> buf(1 << 16);
        Sha content;
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) die("read " + path);
            if (n == 0) break;
            content.add(buf.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        sha.add(content.hex());
    }
};

Summary summarize(const std::string& path) {
    Walker w;
    w.entry(path, "");
    w.summary.digest = w.sha.hex();
    return std::move(w.summary);
}

bool isHidden(const std::string& name) { return name.find("kolvane-staging") != std::string::npos; }

// The hidden folders that hold a source the daemon's next sweep there puts back in view (a cut
// came before the source was confirmed as copied): the bundle's name → the folder.
std::map<std::string, std::string> hiddenSources;

// The bundle a hidden folder ".<name>.kolvane-staging-XXXXXX" holds the source of, if it does.
std::string hiddenSourceOf(const std::string& place, const std::string& folder) {
    struct stat st {};
    const std::string::size_type mark = folder.rfind(".kolvane-staging-");
    if (folder.size() < 2 || folder[0] != '.' || mark == std::string::npos || mark < 2 ||
        ::lstat((place + "/" + folder + "/source").c_str(), &st) != 0)
        return {};
    return folder.substr(1, mark - 1);
}

// What the places hold, as BUNDLE, HIDDEN and OTHER lines; `bundles` gets each bundle's places,
// a source out of sight that goes back in view with the next sweep counted where it goes back.
void sayPlaces(std::map<std::string, std::vector<std::string>>* bundles, bool hiddenOnly) {
    for (const std::string& place : {kApps, kHome}) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(place)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            if (n == "lost+found") continue;
            if (isHidden(n)) {
                say("HIDDEN " + place + " " + n);
                const std::string source = hiddenOnly ? std::string() : hiddenSourceOf(place, n);
                if (!source.empty()) {
                    const Summary s = summarize(place + "/" + n + "/source");
                    say("BUNDLE " + place + " " + source + " " + s.digest + " " + std::to_string(s.entries) +
                        " " + std::to_string(s.foreign) + " " + s.rootTime + " " +
                        std::to_string(s.foreignLinked));
                    if (bundles != nullptr) (*bundles)[source].push_back(place);
                    hiddenSources[source] = place + "/" + n;
                }
            } else if (hiddenOnly) {
                continue;
            } else if (n.size() > 4 && n.ends_with(".app")) {
                const Summary s = summarize(place + "/" + n);
                say("BUNDLE " + place + " " + n + " " + s.digest + " " + std::to_string(s.entries) + " " +
                    std::to_string(s.foreign) + " " + s.rootTime + " " + std::to_string(s.foreignLinked));
                if (bundles != nullptr) (*bundles)[n].push_back(place);
            } else {
                say("OTHER " + place + " " + n);
            }
        }
    }
}

// --- Setup -----------------------------------------------------------------------------------

std::mt19937_64 fill(20270104);

void writeFile(const std::string& path, std::size_t size, mode_t mode, uid_t owner = kAlice) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create " + path);
    std::vector<char> data(size);
    for (auto& c : data) c = static_cast<char>(fill() & 0x7f);
    if (size > 0 && ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) die("write " + path);
    if (::fchown(fd, owner, owner) != 0 || ::fchmod(fd, mode) != 0) die("own " + path);
    ::close(fd);
}

void makeDir(const std::string& path, mode_t mode = 0755, uid_t owner = kAlice) {
    if (::mkdir(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner, owner) != 0 ||
        ::chmod(path.c_str(), mode) != 0)
        die("mkdir " + path);
}

// A file of `size` bytes with data only at its start, its middle and its end.
void writeHoles(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    std::vector<char> data(64 * 1024);
    for (auto& c : data) c = static_cast<char>(fill());
    const auto n = static_cast<off_t>(data.size());
    for (const off_t at : {off_t{0}, size / 2, size - n})
        if (::pwrite(fd, data.data(), data.size(), at) != n) die("write " + path);
    if (::fchown(fd, kAlice, kAlice) != 0) die("own " + path);
    ::close(fd);
}

void link(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) die("link " + to);
}

// `dirs` folders of `files` files each: 1 + dirs * (1 + files) entries with the bundle itself.
void manyEntries(const std::string& root, int dirs, int files, std::size_t size) {
    makeDir(root);
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        makeDir(dir);
        for (int f = 0; f < files; ++f) writeFile(dir + "/f" + std::to_string(f), size, 0644);
    }
}

void setup() {
    makeDir(kHome);
    writeFile(kHome + "/One.app", 300 * 1024, 0755);

    const std::string small = kHome + "/Small.app";
    makeDir(small);
    makeDir(small + "/Contents");
    makeDir(small + "/Contents/MacOS");
    makeDir(small + "/Contents/Resources", 0750);
    writeFile(small + "/Contents/MacOS/run", 20000, 0755);
    writeFile(small + "/Contents/Info.plist", 700, 0644);
    writeHoles(small + "/Contents/Resources/holes.bin", off_t{16} << 20);
    writeFile(small + "/Contents/Resources/a.dat", 5000, 0644);
    link(small + "/Contents/Resources/a.dat", small + "/Contents/Resources/b.dat");
    writeFile(small + "/Contents/Resources/shared", 3000, 0644, kBob);
    link(small + "/Contents/Resources/shared", small + "/Contents/shared-too");
    writeFile(small + "/Contents/bob.txt", 100, 0600, kBob);
    if (::symlink("MacOS", (small + "/Contents/current").c_str()) != 0 ||
        ::lchown((small + "/Contents/current").c_str(), kAlice, kAlice) != 0)
        die("symlink");

    manyEntries(kHome + "/Thousand.app", 20, 49, 2000);  // 1,001 entries
    link(kHome + "/Thousand.app/d0/f0", kHome + "/Thousand.app/d1/linked");
    manyEntries(kHome + "/TenThousand.app", 100, 99, 200);  // 10,001 entries

    ::sync();
    sayPlaces(nullptr, false);
    say("CHECKED");
}

// --- Batches ---------------------------------------------------------------------------------

struct Answer {
    std::string kind;  // ok, fail, unknown
    std::string message;
};

// The batch sent as alice by a child of this program (signed as the application), so that the
// daemon admits it.
// While a move runs, its destination is watched (every 5 ms) for the published name, said as
// PUBLISHED <id>: the host may cut right then.
Answer send(const HelperShared::KolvaneHelperProtocol::Batch& batch, long id) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kAlice, kAlice, kAlice) != 0 ||
            ::setresuid(kAlice, kAlice, kAlice) != 0) {
            result = "fail setuid";
        } else {
            try {
                auto client = KolvaneClient::Client::connect(kSocket);
                const auto r = client.run(batch);
                result = r.success ? "ok" : "fail " + r.message.value_or("");
            } catch (const KolvaneClient::OutcomeUnknown& e) {
                result = std::string("unknown ") + e.what();
            } catch (const std::exception& e) {
                result = std::string("error ") + e.what();
            }
        }
        for (auto& c : result)
            if (c == '\n') c = ' ';
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    const bool move = batch.front()[0] == "move";
    bool published = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, move && !published ? 5 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            struct stat st {};
            if (::lstat(batch.front()[2].c_str(), &st) == 0) {
                say("PUBLISHED " + std::to_string(id));
                published = true;
            }
            continue;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const auto space = text.find(' ');
    return {text.substr(0, space), space == std::string::npos ? "" : text.substr(space + 1)};
}

std::string stateOf(const std::string& name) {
    std::string places;
    std::string foreign = "-";
    std::string time = "-";
    for (const std::string& place : {kApps, kHome}) {
        struct stat st {};
        if (::lstat((place + "/" + name).c_str(), &st) != 0) continue;
        places += (places.empty() ? "" : ",") + place;
        if (place == kApps || foreign == "-") {
            const Summary s = summarize(place + "/" + name);
            foreign = std::to_string(s.foreign);
            time = s.rootTime;
        }
    }
    return "STATE " + name + " " + (places.empty() ? "-" : places) + " " + foreign + " " + time;
}

void startDaemon(const std::string& supervisor, const std::string& daemon) {
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::execl(supervisor.c_str(), supervisor.c_str(), kSocket.c_str(), daemon.c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 600; ++i) {
        struct stat st {};
        if (::stat(kSocket.c_str(), &st) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the supervisor's socket did not appear");
}

void run(std::uint64_t seed, const std::string& supervisor, const std::string& daemon) {
    std::map<std::string, std::vector<std::string>> bundles;
    sayPlaces(&bundles, false);
    say("CHECKED");
    // What a cut left in both places: the user keeps one, as the message of the answer that
    // never came would have told them.
    for (auto& [name, places] : bundles) {
        if (places.size() < 2) continue;
        say("RESOLVE " + name);
        std::filesystem::remove_all(kHome + "/" + name);
        if (const auto hidden = hiddenSources.find(name);
            hidden != hiddenSources.end() && hidden->second.starts_with(kHome + "/"))
            std::filesystem::remove_all(hidden->second);
        ::sync();
        places = {kApps};
        say("RESOLVED " + name);
    }
    startDaemon(supervisor, daemon);

    std::mt19937_64 rng(seed);
    std::vector<std::string> names;
    for (const auto& entry : bundles) names.push_back(entry.first);
    if (names.empty()) die("no bundles");
    bool swept = false;
    for (long id = 1;; ++id) {
        const std::string name = names[rng() % names.size()];
        auto& places = bundles[name];
        if (places.empty()) continue;
        const std::string at = places.front();
        const std::string path = at + "/" + name;
        const std::string other = (at == kApps ? kHome : kApps) + "/" + name;
        HelperShared::KolvaneHelperProtocol::Batch batch;
        const unsigned pick = rng() % 8;
        if (pick < 5) batch.push_back({"move", path, other});
        const std::string after = pick < 5 ? other : path;
        if (pick == 1 || pick == 3 || pick == 5 || pick == 7) batch.push_back({"chown", after});
        if (pick == 2 || pick == 3 || pick == 6 || pick == 7) batch.push_back({"touch", after});
        if (batch.empty()) batch.push_back({"touch", after});
        std::string ops;
        for (const auto& op : batch) ops += (ops.empty() ? "" : ",") + op[0];
        say("SEND " + std::to_string(id) + " " + ops + " " + at + " " + name);
        const Answer answer = send(batch, id);
        say("ANSWER " + std::to_string(id) + " " + answer.kind +
            (answer.message.empty() ? "" : " " + answer.message));
        const std::string state = stateOf(name);
        say(state);
        places.clear();
        for (const std::string& place : {kApps, kHome}) {
            struct stat st {};
            if (::lstat((place + "/" + name).c_str(), &st) == 0) places.push_back(place);
        }
        if (!swept && batch.front()[0] == "move" && answer.kind == "ok") {
            sayPlaces(nullptr, true);
            say("SWEPT");
            swept = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    }
}

}  // namespace

int main(int argc, char** argv) {
    openPort();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "setup") {
        setup();
        return 0;
    }
    if (args.size() == 4 && args[0] == "run") {
        run(std::stoull(args[1]), args[2], args[3]);
        return 0;
    }
    std::fprintf(stderr, "usage: powercut_guest setup | run SEED SUPERVISOR DAEMON\n");
    return 2;
}
