// kolvanectl: the command-line client of the helper, and the project's signed sample client.
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/PrivOp.h"
#include "KolvaneClient/Client.h"
#include "Transport/Varlink.h"

namespace {

using HelperShared::PrivOp;

enum Exit { kSuccess = 0, kHelperFailed = 1, kUsage = 2, kConnection = 3 };

void printUsage(std::FILE* out) {
    const std::string socket = KolvaneClient::Client::defaultSocketPath();
    std::fprintf(out,
                 "usage: kolvanectl [--socket PATH] run [--dry-run [--user NAME]] OPERATION...\n"
                 "       kolvanectl [--socket PATH] version\n"
                 "       kolvanectl --help\n"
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
                 "Commands and options:\n"
                 "  run             send the operations as one batch and print the reply\n"
                 "  version         print the helper's protocol version\n"
                 "  --socket PATH   the helper's socket (default %s)\n"
                 "  --dry-run       print each operation as a shell command line; send nothing\n"
                 "  --user NAME     the owner --dry-run prints for chown (default: you)\n"
                 "  --help          print this text\n"
                 "\n"
                 "Exit status:\n"
                 "  0  the helper ran the batch (\"success\" is printed), or printed the version\n"
                 "  1  the helper refused or failed the batch; its message is printed on stderr\n"
                 "  2  usage error\n"
                 "  3  no connection to the helper, or it broke the protocol or refused the call\n",
                 socket.c_str());
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "kolvanectl: %s\n", what.c_str());
    std::fprintf(stderr, "Try 'kolvanectl --help'.\n");
    return kUsage;
}

// The caller's user name, or their numeric uid when they have no user record.
std::string callerName() {
    passwd record{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(getuid());
}

struct Options {
    std::string socket = KolvaneClient::Client::defaultSocketPath();
    std::string command;
    bool dryRun = false;
    std::optional<std::string> user;
    std::vector<PrivOp> operations;
};

// Reads OPERATION... : a name and its fixed number of paths, repeated. nullopt with a
// message printed on a usage error.
std::optional<std::vector<PrivOp>> parseOperations(const std::vector<std::string>& args, std::size_t i) {
    std::vector<PrivOp> operations;
    while (i < args.size()) {
        const std::string& name = args[i];
        const std::size_t paths = name == "move" ? 2 : (name == "chown" || name == "touch") ? 1 : 0;
        for (std::size_t p = i + 1; p <= i + paths && p < args.size(); ++p) {
            if (!Varlink::isValidUtf8(args[p])) {
                usageError("path is not valid UTF-8: " + args[p]);
                return std::nullopt;
            }
        }
        if (paths == 0) {
            usageError("unknown operation '" + name + "' (expected move, chown or touch)");
            return std::nullopt;
        }
        if (args.size() - i - 1 < paths) {
            usageError("'" + name + "' needs " + (paths == 2 ? "SRC and DST" : "a PATH"));
            return std::nullopt;
        }
        if (name == "move") {
            operations.push_back(PrivOp::move(args[i + 1], args[i + 2]));
        } else if (name == "chown") {
            operations.push_back(PrivOp::chown(args[i + 1]));
        } else {
            operations.push_back(PrivOp::touch(args[i + 1]));
        }
        i += 1 + paths;
    }
    if (operations.empty()) {
        usageError("run needs at least one operation");
        return std::nullopt;
    }
    return operations;
}

// Returns an exit status when parsing ends the program (help or a usage error).
std::optional<int> parseArguments(const std::vector<std::string>& args, Options& options) {
    std::size_t i = 0;
    bool endOfOptions = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (endOfOptions || arg.empty() || arg[0] != '-') {
            if (options.command.empty()) {
                options.command = arg;
                if (options.command != "run" && options.command != "version") {
                    return usageError("unknown command '" + arg + "'");
                }
                endOfOptions = false;
                continue;
            }
            break;
        }
        if (arg == "--") {
            endOfOptions = true;
        } else if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return kSuccess;
        } else if (arg == "--socket" || arg == "--user") {
            if (i + 1 >= args.size()) return usageError(arg + " needs a value");
            const std::string& value = args[++i];
            if (arg == "--socket") {
                options.socket = value;
            } else {
                options.user = value;
            }
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else {
            return usageError("unknown option '" + arg + "'");
        }
    }
    if (options.command.empty()) return usageError("missing command (run or version)");
    if (options.command == "version") {
        if (i < args.size()) return usageError("version takes no operations");
        if (options.dryRun || options.user) return usageError("--dry-run and --user go with run");
        return std::nullopt;
    }
    if (options.user && !options.dryRun) {
        return usageError("--user only goes with --dry-run (the helper gives bundles to the caller)");
    }
    auto operations = parseOperations(args, i);
    if (!operations) return kUsage;
    options.operations = std::move(*operations);
    return std::nullopt;
}

int runBatch(const Options& options) {
    if (options.dryRun) {
        const std::string user = options.user.value_or(callerName());
        for (const PrivOp& op : options.operations) std::cout << op.shell(user) << '\n';
        return kSuccess;
    }
    HelperShared::KolvaneHelperProtocol::Batch batch;
    for (const PrivOp& op : options.operations) batch.push_back(op.wire());
    const KolvaneClient::RunResult result = KolvaneClient::Client::connect(options.socket).run(batch);
    if (result.success) {
        std::cout << "success\n";
        return kSuccess;
    }
    std::cerr << result.message.value_or("") << '\n';
    return kHelperFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // Another process of the same user must not read or debug the admitted client's memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Options options;
    if (const std::optional<int> status = parseArguments(args, options)) return *status;
    try {
        if (options.command == "version") {
            std::cout << KolvaneClient::Client::connect(options.socket).version() << '\n';
            return kSuccess;
        }
        return runBatch(options);
    } catch (const KolvaneClient::ClientError& error) {
        std::fprintf(stderr, "kolvanectl: %s\n", error.what());
        return kConnection;
    }
}
