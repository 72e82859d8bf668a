// kolvanectl: the command-line client of the helper, and the project's signed sample client.
//
//   kolvanectl [OPTION...] COMMAND [OPTION...] [OPERATION...]
//
// Options follow getopt_long's conventions (`--socket=PATH` or `--socket PATH`, `--` ends the
// options) and may stand before or after the command, up to the first operation. Each option
// is one row of kOptions and one field of Options; which command it goes with is checked once
// parsing is done, in checkCombination().
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/PrivOp.h"
#include "HelperShared/ServedUser.h"
#include "HelperShared/UserRecord.h"
#include "KolvaneClient/Client.h"
#include "ProgressBar.h"
#include "Transport/Varlink.h"

#ifndef KOLVANE_VERSION
#define KOLVANE_VERSION "(unversioned build)"
#endif

namespace {

using HelperShared::PrivOp;
using HelperShared::ServedUser;
using HelperShared::UserRecord;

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
                 "  move SRC DST    move the bundle SRC to DST, which must not exist\n"
                 "  chown PATH      give the bundle PATH and everything in it to you\n"
                 "  touch PATH      set the modification time of PATH to now\n"
                 "\n"
                 "Commands:\n"
                 "  run             send the operations as one batch and print the reply; while\n"
                 "                  the helper works, a progress bar on stderr if it is a\n"
                 "                  terminal\n"
                 "  version         print the protocol version of the running helper\n"
                 "\n"
                 "Options (before or after the command; '--' ends them):\n"
                 "  -s, --socket=PATH  the helper's socket (default %s)\n"
                 "  -n, --dry-run      send nothing: check the batch against the helper's policy\n"
                 "                     here, with the real file system, and print the refusal\n"
                 "                     the helper would give, or each operation as a shell\n"
                 "                     command line\n"
                 "  -u, --user=NAME    with --dry-run: check and print for this user (a name or\n"
                 "                     a numeric uid; default: you)\n"
                 "  -q, --quiet        no progress bar\n"
                 "  -h, --help         print this text\n"
                 "  -V, --version      print this program's version and the protocol it speaks\n"
                 "\n"
                 "Exit status:\n"
                 "  0  the helper ran the batch (\"success\" is printed), or printed the version\n"
                 "  1  the helper refused or failed the batch (or would refuse it, with\n"
                 "     --dry-run); its message is printed on stderr\n"
                 "  2  usage error\n"
                 "  3  no connection to the helper, or it broke the protocol or refused the call\n",
                 socket.c_str());
}

void printVersion() {
    std::printf("kolvanectl %s\nprotocol %.*s (%.*s)\n", KOLVANE_VERSION,
                static_cast<int>(HelperShared::HelperIDs::version.size()),
                HelperShared::HelperIDs::version.data(),
                static_cast<int>(HelperShared::HelperIDs::machService.size()),
                HelperShared::HelperIDs::machService.data());
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "kolvanectl: %s\n", what.c_str());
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

// Reads OPERATION... : a name and its fixed number of paths, repeated. nullopt with a
// message printed on a usage error.
std::optional<std::vector<PrivOp>> parseOperations(const std::vector<std::string>& args) {
    std::vector<PrivOp> operations;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& name = args[i];
        const PrivOp::Kind* kind = PrivOp::kindOf(name);
        const std::size_t paths = kind != nullptr ? kind->paths : 0;
        for (std::size_t p = i + 1; p <= i + paths && p < args.size(); ++p) {
            if (!Varlink::isValidUtf8(args[p])) {
                usageError("path is not valid UTF-8: " + args[p]);
                return std::nullopt;
            }
        }
        if (kind == nullptr) {
            usageError("unknown operation '" + name + "' (expected move, chown or touch)");
            return std::nullopt;
        }
        if (args.size() - i - 1 < paths) {
            usageError("'" + name + "' needs " + (paths == 2 ? "SRC and DST" : "a PATH"));
            return std::nullopt;
        }
        const std::vector<std::string> wire(args.begin() + static_cast<std::ptrdiff_t>(i),
                                            args.begin() + static_cast<std::ptrdiff_t>(i + 1 + paths));
        operations.push_back(*PrivOp::fromWire(wire));
        i += 1 + paths;
    }
    if (operations.empty()) {
        usageError("run needs at least one operation");
        return std::nullopt;
    }
    return operations;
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
        options.operations = std::move(*operations);
    }
    return std::nullopt;
}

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

// Why the helper serves no requests of this user, in the words a dry run uses.
std::string notServed(ServedUser::NotServed why, uid_t uid, const std::optional<UserRecord>& record) {
    switch (why) {
        case ServedUser::NotServed::Root:
            return "the helper serves no requests of root; name a user with --user";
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
        std::fprintf(stderr, "kolvanectl: %s\n",
                     notServed(std::get<ServedUser::NotServed>(decision), uid, record).c_str());
        return kHelperFailed;
    }
    // Like the helper: every operation is checked before anything would run.
    for (const PrivOp& op : options.operations) {
        if (const std::optional<std::string> refusal = served->policy.check(op)) {
            std::cerr << *refusal << '\n';
            return kHelperFailed;
        }
    }
    for (const PrivOp& op : options.operations) std::cout << op.shell(served->record.name) << '\n';
    return kSuccess;
}

// Columns of the terminal on stderr; 80 when it does not say.
int terminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int runBatch(const Options& options) {
    if (options.dryRun) return dryRun(options);
    HelperShared::KolvaneHelperProtocol::Batch batch;
    for (const PrivOp& op : options.operations) batch.push_back(op.wire());
    KolvaneClient::Client helper = KolvaneClient::Client::connect(options.socket);
    KolvaneClient::RunResult result;
    if (!options.quiet && isatty(STDERR_FILENO)) {
        // Erased again before the result is printed, or an error is.
        Kolvanectl::ProgressBar bar(stderr, batch.size(), terminalWidth());
        result = helper.run(batch, [&bar](const KolvaneClient::Client::Progress& p) { bar.update(p); });
    } else {
        result = helper.run(batch);
    }
    if (result.success) {
        std::cout << "success\n";
        return kSuccess;
    }
    std::cerr << result.message.value_or("") << '\n';
    return kHelperFailed;
}

int printHelperVersion(const Options& options) {
    std::cout << KolvaneClient::Client::connect(options.socket).version() << '\n';
    return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    // Another process of the same user must not read or debug the admitted client's memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    Options options;
    if (argc < 1) return usageError("no arguments at all");
    if (const std::optional<int> status = parseArguments(argc, argv, options)) return *status;
    try {
        if (options.command == "version") return printHelperVersion(options);
        return runBatch(options);
    } catch (const KolvaneClient::ClientError& error) {
        std::fprintf(stderr, "kolvanectl: %s\n", error.what());
        return kConnection;
    }
}
