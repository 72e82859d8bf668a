// kolvanectl: the command-line client of the helper, and the project's signed sample client.
//
//   kolvanectl [OPTION...] COMMAND [OPTION...] [OPERATION...]
//
// Options follow getopt_long's conventions (`--socket=PATH` or `--socket PATH`, `--` ends the
// options) and may stand before or after the command, up to the first operation. Each option
// is one row of kOptions and one field of Options; which command it goes with is checked once
// parsing is done, in checkCombination().
#include <getopt.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BatchOutcome.h"
#include "HelperShared/HelperConfinement.h"
#include "HelperShared/HelperIDs.h"
#include "HelperShared/PrivOp.h"
#include "HelperShared/ServedUser.h"
#include "HelperShared/UserRecord.h"
#include "KolvaneClient/Client.h"
#include "Leftovers.h"
#include "Operands.h"
#include "PathLinks.h"
#include "ProgressBar.h"
#include "Quoting.h"
#include "Refusals.h"
#include "Room.h"
#include "Varlink/Varlink.h"

#ifndef KOLVANE_VERSION
#define KOLVANE_VERSION "(unversioned build)"
#endif

namespace {

using HelperShared::PrivOp;
using HelperShared::ServedUser;
using HelperShared::UserRecord;
using Refusal = HelperShared::HelperPolicy::Refusal;

enum Exit { kSuccess = 0, kHelperFailed = 1, kUsage = 2, kConnection = 3 };

void printUsage(std::FILE* out) {
    const std::string socket = KolvaneClient::Client::defaultSocketPath();
    std::fprintf(out,
                 "usage: kolvanectl [--socket=PATH] run [--quiet] [--dry-run [--user=NAME]] OPERATION...\n"
                 "       kolvanectl [--socket=PATH] version\n"
                 "       kolvanectl --help | --version\n"
                 "\n"
                 "Asks the Kolvane helper, a root daemon, to run one batch of operations on\n"
                 "application bundles. The helper checks every operation against its policy for\n"
                 "your user before it runs any of them, and runs them in the order given.\n"
                 "\n"
                 "Operations (a name, then its paths):\n"
                 "  move SRC DST    move the bundle SRC to DST, which must not exist; a DST that\n"
                 "                  is an existing folder not ending in .app means into it, as\n"
                 "                  with mv (DST/<name of SRC>)\n"
                 "  move SRC... DIR move each bundle into the folder DIR, as with mv\n"
                 "  chown PATH      give the bundle PATH and everything in it to you and your\n"
                 "                  primary group\n"
                 "  touch PATH      set the modification time of PATH to now\n"
                 "\n"
                 "Paths are sent as absolute paths: a relative one is taken from the working\n"
                 "directory (its leading ./ and ../ resolved there), and repeated slashes, ./\n"
                 "and trailing slashes are dropped. Other .. and symbolic links are left to\n"
                 "the helper, which refuses them.\n"
                 "\n"
                 "Commands:\n"
                 "  run             send the operations as one batch and print the reply; while\n"
                 "                  the helper works, a progress bar on stderr if it is a\n"
                 "                  terminal\n"
                 "  version         print the version of the protocol the running helper speaks\n"
                 "\n"
                 "Options (before or after the command; '--' ends them):\n"
                 "  -s, --socket=PATH  the helper's socket (default %s)\n"
                 "  -n, --dry-run      send nothing: check the batch here against the helper's\n"
                 "                     policy and what its execution would find on the real\n"
                 "                     file system (each source there and movable, each\n"
                 "                     destination free), and print the refusal the helper\n"
                 "                     would give, the operation that would fail, or each\n"
                 "                     operation as a shell command line\n"
                 "  -u, --user=NAME    with --dry-run: check and print for this user (a name or\n"
                 "                     a numeric uid; default: you)\n"
                 "  -q, --quiet        no progress bar, and nothing printed on success\n"
                 "  -h, --help         print this text\n"
                 "  -V, --version      print this program's version and the protocol it speaks\n"
                 "\n"
                 "Exit status:\n"
                 "  0  the helper ran the batch (\"success\" is printed), or printed the version\n"
                 "  1  the helper refused or failed the batch (or would, with --dry-run): its\n"
                 "     message on stderr, for a refusal with a line saying what it means; or it\n"
                 "     serves no requests of this user (root, no user record); or standard\n"
                 "     output could not be written\n"
                 "  2  usage error\n"
                 "  3  no connection to the helper, or it broke the protocol or refused the call\n"
                 "     (such as this program's code signature), or it stopped before answering\n"
                 "     (the batch's outcome is then unknown: look at its paths)\n"
                 "  130 a second Ctrl-C stopped the waiting; the helper finishes a batch it has\n"
                 "     begun all the same (the first Ctrl-C says so and waits for the answer)\n",
                 socket.c_str());
}

void printVersion() {
    std::printf("kolvanectl %s\nprotocol %.*s (%.*s)\n", KOLVANE_VERSION,
                static_cast<int>(HelperShared::HelperIDs::version.size()),
                HelperShared::HelperIDs::version.data(),
                static_cast<int>(HelperShared::HelperIDs::machService.size()),
                HelperShared::HelperIDs::machService.data());
}

// The names a message may hold (the arguments, then the paths as sent), quoted in it where
// they need quoting.
std::vector<std::string> names;

// Prints "kolvanectl: `what`" on one line.
void say(const std::string& what) {
    std::fprintf(stderr, "kolvanectl: %s\n", Kolvanectl::oneLine(what, names).c_str());
}

int usageError(const std::string& what) {
    say(what);
    std::fprintf(stderr, "Try 'kolvanectl --help'.\n");
    return kUsage;
}

struct Options {
    std::string socket = KolvaneClient::Client::defaultSocketPath();
    std::string command;
    bool dryRun = false;
    bool quiet = false;
    std::optional<std::string> user;
    std::vector<PrivOp> operations;
};

enum OptionId : int {
    kHelp = 'h',
    kVersion = 'V',
    kSocket = 's',
    kDryRun = 'n',
    kUser = 'u',
    kQuiet = 'q',
};

// The leading '+' stops at the first non-option (the command, then the first operation);
// the ':' makes a missing value its own case.
constexpr const char* kShortOptions = "+:hVs:nu:q";
constexpr option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"socket", required_argument, nullptr, kSocket},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"user", required_argument, nullptr, kUser},
    {"quiet", no_argument, nullptr, kQuiet},
    {nullptr, 0, nullptr, 0},
};

// Parses the options of argv[1..argc); returns the index of the first argument that is not
// an option, or sets `status` when parsing ends the program (help, version, usage error).
// `ended` tells whether a "--" ended the options.
int parseOptions(int argc, char** argv, Options& options, std::optional<int>& status, bool& ended) {
    opterr = 0;
    optind = 0;  // glibc: start afresh
    for (;;) {
        const int id = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
        if (id == -1) break;
        const std::string seen = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        switch (id) {
            case kHelp:
                printUsage(stdout);
                status = kSuccess;
                return optind;
            case kVersion:
                printVersion();
                status = kSuccess;
                return optind;
            case kSocket:
                options.socket = optarg;
                break;
            case kDryRun:
                options.dryRun = true;
                break;
            case kUser:
                options.user = optarg;
                break;
            case kQuiet:
                options.quiet = true;
                break;
            case ':':
                status = usageError("option '" + seen + "' needs a value");
                return optind;
            default:
                if (optopt != 0 && seen.starts_with("--")) {
                    status = usageError("option '" + seen.substr(0, seen.find('=')) + "' takes no value");
                } else if (optopt != 0) {
                    status = usageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                } else {
                    status = usageError("unknown option '" + seen + "'");
                }
                return optind;
        }
    }
    ended = optind > 1 && std::string_view(argv[optind - 1]) == "--";
    return optind;
}

// One operation as typed; `intoFolder` for each move of `move SRC... DIR` with several
// sources, whose DIR must be a folder.
struct Typed {
    PrivOp op;
    bool intoFolder = false;
};

// Reads OPERATION... : a name and its fixed number of paths, repeated; a move takes more
// sources as mv does (`move SRC... DIR`, up to the next operation name). nullopt with a
// message printed on a usage error.
std::optional<std::vector<Typed>> parseOperations(const std::vector<std::string>& args) {
    std::vector<Typed> operations;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& name = args[i];
        const PrivOp::Kind* kind = PrivOp::kindOf(name);
        std::size_t paths = kind != nullptr ? kind->paths : 0;
        if (kind == nullptr) {
            usageError("unknown operation '" + name + "' (expected move, chown or touch)");
            return std::nullopt;
        }
        if (args.size() - i - 1 < paths) {
            usageError("'" + name + "' needs " + (paths == 2 ? "SRC and DST" : "a PATH"));
            return std::nullopt;
        }
        if (name == "move") {
            while (i + 1 + paths < args.size() && PrivOp::kindOf(args[i + 1 + paths]) == nullptr) ++paths;
        }
        const auto at = [&args, i](std::size_t k) -> const std::string& { return args[i + k]; };
        if (paths > 2) {
            for (std::size_t k = 1; k < paths; ++k)
                operations.push_back({*PrivOp::fromWire({"move", at(k), at(paths)}), true});
        } else {
            std::vector<std::string> wire{name};
            for (std::size_t k = 1; k <= paths; ++k) wire.push_back(at(k));
            operations.push_back({*PrivOp::fromWire(wire), false});
        }
        i += 1 + paths;
    }
    if (operations.empty()) {
        usageError("run needs at least one operation");
        return std::nullopt;
    }
    return operations;
}

// The operations with their paths as a shell user means them (see Operands.h): absolute,
// without trailing slashes, a move into a folder going to the bundle's name in it. nullopt
// with a message printed when a path cannot be sent.
std::optional<std::vector<PrivOp>> asTyped(const std::vector<Typed>& operations) {
    std::optional<std::string> cwd;
    std::vector<PrivOp> typed;
    for (const auto& [op, intoFolder] : operations) {
        std::vector<std::string> wire = op.wire();
        for (std::size_t i = 1; i < wire.size(); ++i) {
            if (!wire[i].empty() && wire[i].front() != '/') {
                if (!cwd) cwd = Kolvanectl::workingDirectory();
                if (cwd->empty()) {
                    usageError("cannot read the working directory, which the relative path '" + wire[i] +
                               "' needs: " + std::strerror(errno));
                    return std::nullopt;
                }
            }
            wire[i] = Kolvanectl::absolutePath(wire[i], cwd.value_or(""));
        }
        if (std::holds_alternative<PrivOp::Move>(op.value())) {
            const std::string folder = wire[2];
            wire[2] = Kolvanectl::moveDestination(wire[1], wire[2], Kolvanectl::isFolder);
            if (intoFolder && wire[2] == folder) {
                usageError("moving several bundles needs a folder to move them into: " + folder +
                           " is not one (a folder not ending in .app)");
                return std::nullopt;
            }
        }
        for (std::size_t i = 1; i < wire.size(); ++i) {
            if (!Varlink::isValidUtf8(wire[i])) {
                usageError("path is not valid UTF-8: " + wire[i]);
                return std::nullopt;
            }
        }
        typed.push_back(*PrivOp::fromWire(wire));
    }
    return typed;
}

// Which options go with which command; a usage error's status, or nullopt.
std::optional<int> checkCombination(const Options& options, bool hasOperands) {
    if (options.command == "version") {
        if (hasOperands) return usageError("version takes no operations");
        if (options.dryRun || options.user) return usageError("--dry-run and --user go with run");
        return std::nullopt;
    }
    if (options.user && !options.dryRun) {
        return usageError("--user only goes with --dry-run (the helper gives bundles to the caller)");
    }
    return std::nullopt;
}

// Returns an exit status when parsing ends the program (help, version or a usage error).
std::optional<int> parseArguments(int argc, char** argv, Options& options) {
    std::optional<int> status;
    bool ended = false;
    // Options before the command; argv[0] is the program.
    int first = parseOptions(argc, argv, options, status, ended);
    if (status) return status;
    if (first >= argc) return usageError("missing command (run or version)");
    options.command = argv[first];
    if (options.command != "run" && options.command != "version") {
        return usageError("unknown command '" + options.command + "'");
    }
    // Options after the command, which stands in for argv[0], unless "--" ended them.
    if (!ended) {
        first += parseOptions(argc - first, argv + first, options, status, ended);
        if (status) return status;
    } else {
        ++first;
    }
    const std::vector<std::string> operands(argv + first, argv + argc);
    if (std::optional<int> misuse = checkCombination(options, !operands.empty())) return misuse;
    if (options.command == "run") {
        auto operations = parseOperations(operands);
        if (!operations) return kUsage;
        auto absolute = asTyped(*operations);
        if (!absolute) return kUsage;
        options.operations = std::move(*absolute);
    }
    return std::nullopt;
}

// The helper's message for a failed batch, and for a refusal one line of English on what it
// means and which path is at fault (from `judged`, the policy's own finding, when known).
void printFailure(const std::string& message, const std::optional<Refusal>& judged, std::string_view home) {
    std::cout.flush();
    say(message);
    if (const std::optional<std::string> line = Kolvanectl::explanation(message, judged, home)) say(*line);
}

// The helper's answer to a batch that failed in execution: for a batch of several operations
// which one failed and how far the rest got, then, for a link in a path, what to type instead.
void printExecutionFailure(const std::vector<PrivOp>& ops, const std::string& message, std::size_t failed,
                           uid_t user) {
    std::cout.flush();
    const std::string line = ops.size() > 1 ? Kolvanectl::batchFailure(ops, failed, message, false) : message;
    say(line);
    for (const std::string& path : ops[failed].wire()) {
        if (message.find("a symbolic link in the path of " + path + ": ") == std::string::npos) continue;
        const Kolvanectl::LinkWalk walk = Kolvanectl::followOwnLinks(path, user);
        const std::string link = walk.stopped.empty() ? path : walk.stopped;
        say(Kolvanectl::linkAdvice(link, path, user));
        break;
    }
}

// The batch with the links of `user` in the folders of its paths followed (see PathLinks.h),
// each said once on standard error unless `quiet`.
std::vector<PrivOp> followingOwnLinks(const std::vector<PrivOp>& ops, uid_t user, bool quiet) {
    std::vector<PrivOp> followed;
    std::vector<std::string> said;
    for (const PrivOp& op : ops) {
        std::vector<std::string> wire = op.wire();
        for (std::size_t i = 1; i < wire.size(); ++i) {
            const Kolvanectl::LinkWalk walk = Kolvanectl::followOwnLinks(wire[i], user);
            if (walk.path == wire[i]) continue;
            if (!quiet && std::find(said.begin(), said.end(), wire[i]) == said.end()) {
                names.push_back(walk.followed.front());
                names.push_back(walk.path);
                say(walk.followed.front() + " is a symbolic link and the helper follows none: sending " +
                    walk.path);
                said.push_back(wire[i]);
            }
            wire[i] = walk.path;
            names.push_back(walk.path);
        }
        followed.push_back(*PrivOp::fromWire(wire));
    }
    return followed;
}

// The name of a group, or its number when it has none.
std::string groupName(gid_t gid) {
    const group* found = ::getgrgid(gid);  // kolvanectl has one thread
    return found != nullptr && found->gr_name != nullptr ? found->gr_name : std::to_string(gid);
}

// What the helper's execution of a batch would find, played on the file system as this
// process sees it and on what the batch's earlier operations would have done to it.
class Rehearsal {
public:
    // For a batch of `user`.
    explicit Rehearsal(uid_t user) : user_(user) {}

    // Why `op` would fail, or nullopt; then the state as after it.
    std::optional<std::string> play(const PrivOp& op) {
        // The helper opens every path without following a link, before anything else.
        const std::vector<std::string> wire = op.wire();
        for (std::size_t i = 1; i < wire.size(); ++i) {
            const Kolvanectl::LinkWalk walk = Kolvanectl::followOwnLinks(wire[i], user_);
            if (!walk.stopped.empty()) return Kolvanectl::linkAdvice(walk.stopped, wire[i], user_);
        }
        if (const auto* move = std::get_if<PrivOp::Move>(&op.value())) {
            if (const std::optional<std::string> source = movable(move->source)) return source;
            const std::string folder = parentOf(move->destination);
            if (state(folder) == State::Absent) return "the folder " + folder + " does not exist";
            if (state(move->destination) == State::Present)
                return move->destination + " would exist by then (an earlier operation puts it there)";
            // The helper refuses, before copying anything, a bundle that cannot fit.
            if (overlay_.count(move->source) == 0) {
                if (std::optional<std::string> room = Kolvanectl::wouldNotFit(move->source, folder))
                    return room;
            }
            overlay_[move->source] = State::Absent;
            overlay_[move->destination] = State::Present;
            return std::nullopt;
        }
        const std::string& path = std::holds_alternative<PrivOp::Chown>(op.value())
                                      ? std::get<PrivOp::Chown>(op.value()).path
                                      : std::get<PrivOp::Touch>(op.value()).path;
        if (state(path) == State::Absent) return path + " does not exist" + movedAway(path);
        return std::nullopt;
    }

private:
    enum class State { Present, Absent, Unknown };

    static std::string parentOf(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
    }

    // The item itself, not followed; what cannot be looked at (a folder not ours) is Unknown.
    State state(const std::string& path) const {
        if (const auto it = overlay_.find(path); it != overlay_.end()) return it->second;
        for (const auto& [moved, what] : overlay_) {
            if (what == State::Absent && path.starts_with(moved + "/")) return State::Absent;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) return State::Present;
        return errno == ENOENT || errno == ENOTDIR ? State::Absent : State::Unknown;
    }

    std::string movedAway(const std::string& path) const {
        const auto it = overlay_.find(path);
        return it != overlay_.end() && it->second == State::Absent ? " (an earlier operation moves it away)"
                                                                   : "";
    }

    // Why the item at `source` could not be moved, or nullopt.
    std::optional<std::string> movable(const std::string& source) const {
        const State here = state(source);
        if (here == State::Absent) return source + " does not exist" + movedAway(source);
        struct stat st;
        if (overlay_.count(source) == 0 && here == State::Present && ::lstat(source.c_str(), &st) == 0 &&
            !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return source + " is neither a folder nor a file (a device, FIFO or socket cannot be moved)";
        // The helper refuses, before copying anything, to move an item out of a folder it could
        // not change afterwards.
        if (const std::optional<std::string> why = HelperShared::whyUnchangeableForHelper(parentOf(source)))
            return *why + ", so the helper could not remove " + source + " after the move";
        return std::nullopt;
    }

    const uid_t user_;
    std::map<std::string, State> overlay_;
};

// The record of the user a dry run checks for: the caller, or `who` by name, or by numeric
// uid when `who` is all digits and names nobody. nullopt when there is no such user.
std::optional<UserRecord> lookUp(const std::optional<std::string>& who) {
    if (!who) return UserRecord::ofUid(getuid());
    if (std::optional<UserRecord> named = UserRecord::ofName(*who)) return named;
    const bool numeric =
        !who->empty() && who->size() < 10 && who->find_first_not_of("0123456789") == std::string::npos;
    if (numeric) return UserRecord::ofUid(static_cast<uid_t>(std::stoul(*who)));
    return std::nullopt;
}

// Why the helper serves no requests of this user; `dryRun` for the hint that goes with it.
std::string notServed(ServedUser::NotServed why, uid_t uid, const std::optional<UserRecord>& record,
                      bool dryRun) {
    switch (why) {
        case ServedUser::NotServed::Root:
            return std::string("the helper serves no requests of root; ") +
                   (dryRun ? "name a user with --user"
                           : "run kolvanectl as the user the bundles are for (--dry-run --user=NAME checks "
                             "a batch for another user)");
        case ServedUser::NotServed::NoRecord:
            return "uid " + std::to_string(uid) + " has no user record; the helper serves no such caller";
        case ServedUser::NotServed::NoHome:
            break;
    }
    return "user '" + (record ? record->name : std::to_string(uid)) +
           "' has no home directory; the helper serves no such user";
}

// What the helper would answer, found here: the same decision on who is served and the same
// HelperPolicy, with the file system as this process sees it.
int dryRun(const Options& options) {
    const std::optional<UserRecord> record = lookUp(options.user);
    if (!record && options.user) return usageError("no such user '" + *options.user + "'");
    const uid_t uid = record ? record->uid : getuid();
    const auto decision = ServedUser::decide(uid, record);
    const auto* served = std::get_if<ServedUser>(&decision);
    if (served == nullptr) {
        say(notServed(std::get<ServedUser::NotServed>(decision), uid, record, true));
        return kHelperFailed;
    }
    const std::vector<PrivOp> operations = followingOwnLinks(options.operations, uid, options.quiet);
    // Like the helper: every operation is checked before anything would run.
    for (const PrivOp& op : operations) {
        if (const std::optional<Refusal> refusal = served->policy.judge(op)) {
            printFailure(refusal->message, refusal, served->policy.home);
            return kHelperFailed;
        }
    }
    // Then, operation by operation, what execution would find.
    Rehearsal rehearsal(uid);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const PrivOp& op = operations[i];
        if (const std::optional<std::string> failure = rehearsal.play(op)) {
            std::cout.flush();
            say(Kolvanectl::batchFailure(operations, i, *failure, true));
            return kHelperFailed;
        }
        std::cout << op.shell(served->record.name);
        if (std::holds_alternative<PrivOp::Chown>(op.value()))
            std::cout << "  # the helper also sets the group: " << groupName(served->record.group);
        std::cout << '\n';
    }
    return kSuccess;
}

// Columns of the terminal on stderr; 80 when it does not say.
int terminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Ctrl-C while the helper works: the helper finishes a batch it has begun, whatever becomes
// of this process, so the first Ctrl-C only says so and kolvanectl waits for the real outcome;
// a second one leaves without it. The handlers write with write(2), set the terminal with
// tcsetattr(3) and end with _exit(2): all safe in a signal handler, and the client library
// goes on waiting after EINTR.
namespace Interrupt {

volatile std::sig_atomic_t presses = 0;
bool terminal = false;  // stderr is a terminal
bool dumb = false;      // one that knows no escape sequences (TERM=dumb)
std::string leaving;    // the line of the second press, made before the handler is installed
// The terminal's settings before echoing of control characters was turned off, to restore.
termios saved{};
volatile std::sig_atomic_t echoOff = 0;

constexpr char kNote[] =
    "kolvanectl: the helper finishes the batch it has begun; waiting for its answer (Ctrl-C again to stop "
    "waiting)\n";

void write(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Blanks the line under the cursor, the bar's (which leaves the cursor at its start) and all
// the rows a narrowed terminal wrapped it into.
void clearLine() {
    if (!terminal) return;
    if (!dumb) {
        write("\r\033[J", 4);
        return;
    }
    static const char spaces[] = "                                                                ";
    write("\r", 1);
    write(spaces, sizeof spaces - 1);
    write("\r", 1);
}

// The terminal as it was, on every way out.
void restoreTerminal() {
    if (echoOff == 0) return;
    echoOff = 0;
    (void)::tcsetattr(STDERR_FILENO, TCSANOW, &saved);
}

void onInterrupt(int) {
    const int savedErrno = errno;
    clearLine();
    presses = presses + 1;
    if (presses == 1) {
        write(kNote, sizeof kNote - 1);
    } else {
        write(leaving.data(), leaving.size());
        restoreTerminal();
        ::_exit(130);
    }
    errno = savedErrno;
}

// A signal that ends the process: the terminal is restored, then the signal's own action.
void onEnd(int signal) {
    clearLine();
    restoreTerminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// While kolvanectl waits on a terminal, the terminal does not echo control characters: a
// Ctrl-C would leave "^C" in the bar's line. Not from the background of its controlling
// terminal, which is the foreground's to set.
void quietTerminal() {
    if (!terminal) return;
    if (const pid_t foreground = ::tcgetpgrp(STDERR_FILENO); foreground != -1 && foreground != ::getpgrp())
        return;
    if (::tcgetattr(STDERR_FILENO, &saved) != 0 || (saved.c_lflag & ECHOCTL) == 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    if (::tcsetattr(STDERR_FILENO, TCSANOW, &quiet) == 0) echoOff = 1;
}

// Handles SIGINT from here on, for the batch of `paths`, and quiets the terminal until
// Restore's destructor.
void install(const std::vector<std::string>& paths) {
    terminal = ::isatty(STDERR_FILENO) != 0;
    const char* term = std::getenv("TERM");
    dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    std::string text = "stopped waiting; the batch goes on in the helper, which finishes it: look at";
    for (std::size_t i = 0; i < paths.size() && i < 8; ++i) text += (i == 0 ? " " : ", ") + paths[i];
    if (paths.size() > 8) text += " and " + std::to_string(paths.size() - 8) + " more";
    text += " before running it again";
    leaving = "kolvanectl: " + Kolvanectl::oneLine(text, names) + "\n";
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    action.sa_handler = onEnd;
    for (const int end : {SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(end, &action, nullptr);
    quietTerminal();
}

// Restores the terminal when the wait ends, whichever way.
struct Restore {
    Restore() = default;
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { restoreTerminal(); }
};

}  // namespace Interrupt

// Whom the helper would serve on this process's connection (it judges the effective uid).
// nullopt, with why printed, for a user it does not serve: it would only close the
// connection, so this is said before connecting.
std::optional<ServedUser> servedHere() {
    const uid_t uid = ::geteuid();
    auto decision = ServedUser::of(uid);
    if (auto* served = std::get_if<ServedUser>(&decision)) return std::move(*served);
    say(notServed(std::get<ServedUser::NotServed>(decision), uid, UserRecord::ofUid(uid), false));
    return std::nullopt;
}

int runBatch(const Options& options) {
    if (options.dryRun) return dryRun(options);
    const std::optional<ServedUser> served = servedHere();
    if (!served) return kHelperFailed;
    const std::vector<PrivOp> operations = followingOwnLinks(options.operations, ::geteuid(), options.quiet);
    HelperShared::KolvaneHelperProtocol::Batch batch;
    std::vector<std::string> paths;
    for (const PrivOp& op : operations) {
        batch.push_back(op.wire());
        paths.insert(paths.end(), batch.back().begin() + 1, batch.back().end());
    }
    KolvaneClient::Client helper = KolvaneClient::Client::connect(options.socket);
    KolvaneClient::RunResult result;
    try {
        const Interrupt::Restore restore;
        Interrupt::install(paths);
        if (!options.quiet && isatty(STDERR_FILENO)) {
            // Erased again before the result is printed, or an error is.
            Kolvanectl::ProgressBar bar(stderr, batch, terminalWidth());
            result = helper.run(batch, [&bar](const KolvaneClient::Client::Progress& p) {
                bar.resize(terminalWidth());
                bar.update(p);
            });
        } else {
            // With a progress function, however empty, the helper names the operation that failed.
            result = helper.run(batch, std::function<void(const KolvaneClient::Client::Progress&)>());
        }
    } catch (const KolvaneClient::OutcomeUnknown& unknown) {
        say(unknown.what());
        for (const std::string& item : Kolvanectl::stagingLeftovers(operations))
            say(Kolvanectl::leftoverNote(item));
        return kConnection;
    }
    if (result.success) {
        // A user who pressed Ctrl-C was told to wait for the outcome, -q or not.
        if (!options.quiet || Interrupt::presses > 0) std::cout << "success\n";
        return kSuccess;
    }
    const std::string message = result.message.value_or("");
    if (result.failed) {
        printExecutionFailure(operations, message, *result.failed, ::geteuid());
        return kHelperFailed;
    }
    printFailure(message, Kolvanectl::judgementOf(message, served->policy, operations), served->policy.home);
    return kHelperFailed;
}

int printHelperVersion(const Options& options) {
    if (!servedHere()) return kHelperFailed;
    const std::string version = KolvaneClient::Client::connect(options.socket).version();
    std::cout << "helper protocol version " << version << '\n';
    return kSuccess;
}

int run(int argc, char** argv) {
    Options options;
    if (argc < 1) return usageError("no arguments at all");
    names.assign(argv + 1, argv + argc);
    if (const std::optional<int> status = parseArguments(argc, argv, options)) return *status;
    for (const PrivOp& op : options.operations) {
        const std::vector<std::string> wire = op.wire();
        names.insert(names.end(), wire.begin() + 1, wire.end());
    }
    try {
        if (options.command == "version") return printHelperVersion(options);
        return runBatch(options);
    } catch (const KolvaneClient::ClientError& error) {
        say(error.what());
        return kConnection;
    }
}

// What was written to standard output must have arrived: a failed write is an error, as
// with the system's own tools (`kolvanectl version >/dev/full`).
int closeStdout(int status) {
    const bool failed = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fclose(stdout) == 0 && !failed) return status;
    const int error = errno;
    say(error != 0 ? std::string("write error: ") + std::strerror(error) : std::string("write error"));
    return status == kSuccess ? kHelperFailed : status;
}

}  // namespace

int main(int argc, char** argv) {
    // Another process of the same user must not read or debug the admitted client's memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return closeStdout(run(argc, argv));
}
