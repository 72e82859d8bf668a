// The kolvane-codesign command: sign an executable, verify it against a requirement, display its signature.
#include <fcntl.h>
#include <getopt.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "CodeSign/CodeExtent.h"
#include "CodeSign/CodeSign.h"
#include "CodeSign/Requirement.h"
#include "CodeSign/SigningIdentity.h"
#include "CodeSign/Verifier.h"
#include "Platform/Fd.h"

namespace {

// Runs one verb per process: main reads it from argv[1] and passes the arguments on shifted by
// one, so the verb sits where getopt expects a program name. Each runner parses its options, loads
// the PEM files before it opens the file to work on, then leaves the signature work to the
// CodeSign library. Failures travel up as exceptions, and main alone turns them into a message on
// standard error and one of these statuses. kExitText spells out the same numbers for users, so
// the two must change together.
enum Exit : int {
    kOk = 0,
    kInvalid = 1,
    kUsage = 2,
    kRequirementNotMet = 3,
    kNotSigned = 4,
    kBadRequirement = 5,
    kAlreadySigned = 6,
    kBadIdentity = 7,
    kIoError = 8,
};

// Goes to standard error after a usage error and to standard output when help is asked for.
constexpr const char* kUsageText =
    "usage: kolvane-codesign sign --identifier ID --key KEY.pem --chain CHAIN.pem "
    "[--replace] INPUT [-o OUTPUT]\n"
    "       kolvane-codesign verify [-R REQUIREMENT] [--anchor CA.pem] FILE\n"
    "       kolvane-codesign display [--anchor CA.pem] FILE\n"
    "       kolvane-codesign [VERB] --help\n";

constexpr const char* kExitText =
    "exit status:\n"
    "  0  success\n"
    "  1  signature invalid, or not chained to the trust anchor\n"
    "  2  usage error\n"
    "  3  signature valid but the requirement is not satisfied\n"
    "  4  file carries no signature\n"
    "  5  requirement text not understood\n"
    "  6  input already signed (sign without --replace)\n"
    "  7  key, chain or anchor unusable\n"
    "  8  file could not be read or written\n";

constexpr const char* kSignHelp =
    "kolvane-codesign sign --identifier ID --key KEY.pem --chain CHAIN.pem [--replace] INPUT [-o OUTPUT]\n"
    "  Appends a signature block (CMS SignedData over the identifier and the SHA-256 of each\n"
    "  1 MiB chunk of INPUT, code directory version 2)\n"
    "  made with KEY.pem; CHAIN.pem holds the signer's certificate first, then intermediates.\n"
    "  Writes OUTPUT (default: INPUT in place) atomically, with INPUT's mode. An already signed\n"
    "  INPUT is refused unless --replace, which replaces its signature.\n";
constexpr const char* kVerifyHelp =
    "kolvane-codesign verify [-R REQUIREMENT] [--anchor CA.pem] FILE\n"
    "  Succeeds when FILE's signature verifies, chains to the trust anchor (built in, or CA.pem)\n"
    "  and, if given, satisfies REQUIREMENT, e.g.\n"
    "    anchor apple generic and identifier \"com.example.app\" and certificate leaf[subject.OU] = "
    "\"TEAM123456\"\n";
constexpr const char* kDisplayHelp =
    "kolvane-codesign display [--anchor CA.pem] FILE\n"
    "  Prints FILE's signed identifier, team (the signer's subject OU), code directory version,\n"
    "  digest and certificate chain, and whether the chain reaches the trust anchor (built in, or\n"
    "  CA.pem). The digest is the SHA-256 of the code (version 1) or of its chunk hashes (version 2).\n"
    "  Exits 0 when an intact signature was displayed, anchored or not.\n";

// Longest PEM file read (keys, chains, anchors).
constexpr std::size_t kMaxPemFileSize = 1 << 20;

// A mistake in the command line itself. main prints the usage text after its message, which it
// does not do for an ExitError.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A failure that already knows its exit status. It derives from std::runtime_error, so a handler
// for that base must be preceded by one that rethrows ExitError, or the chosen status is lost.
struct ExitError : std::runtime_error {
    ExitError(Exit c, const std::string& what) : std::runtime_error(what), code(c) {}
    Exit code;
};

// Reads until end of file instead of trusting a size from stat, so pipes work as well as regular
// files.
std::string readPemFile(const std::string& path) {
    Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw ExitError(kIoError, path + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal that arrives before any data is no failure; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ExitError(kIoError, path + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each append, so an endless input is given up once at most one buffer
        // (65536 bytes) past the limit is held. A file of exactly 1048576 bytes is still accepted.
        if (text.size() > kMaxPemFileSize)
            throw ExitError(kBadIdentity, path + ": file too large for a PEM file");
    }
    return text;
}

// The type is checked on the open descriptor, not on the path, so the answer is about the very
// file the caller goes on to read. A directory opens with O_RDONLY without error and is turned
// away by the S_ISREG test.
Platform::Fd openInput(const std::string& path) {
    Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw ExitError(kIoError, path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw ExitError(kIoError, path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw ExitError(kIoError, path + ": not a regular file");
    return fd;
}

// Command-line arguments of one verb: named options with a value, flags, and operands.
struct Args {
    std::vector<std::string> operands;
    // Pairs of option name, with its dashes, and value. parseArgs refuses repeats, so a name
    // occurs at most once.
    std::vector<std::pair<std::string, std::string>> values;
    // A flag given twice is stored twice, which makes no difference to flag().
    std::vector<std::string> flags;

    // Returns nullopt for an option that was not given; one given with an empty value yields an
    // empty string instead.
    std::optional<std::string> value(const std::string& name) const {
        for (const auto& [n, v] : values)
            if (n == name) return v;
        return std::nullopt;
    }
    bool flag(const std::string& name) const {
        for (const auto& f : flags)
            if (f == name) return true;
        return false;
    }
};

// Options are read with getopt_long (so "--key=K.pem" and options after the operands work as
// with other tools). `argv[0]` is the verb. Each name in the lists is "-x" or "--long".
Args parseArgs(int argc, char** argv, const std::vector<std::string>& valueOptions,
               const std::vector<std::string>& flagOptions) {
    std::vector<std::string> names;
    std::string shortOptions = ":";  // ':' first: a missing value is reported as ':'
    std::vector<struct option> longOptions;
    // Registers one option under its position in names. A two-character name such as "-o" becomes
    // a short option, with ':' after it when it takes a value. Other names become long options
    // whose return code is 0x100 plus the position, above any single character, so the two kinds
    // cannot collide.
    const auto add = [&](const std::string& name, bool hasValue) {
        const int index = static_cast<int>(names.size());
        names.push_back(name);
        if (name.size() == 2) {
            shortOptions += name[1];
            if (hasValue) shortOptions += ':';
        } else {
            longOptions.push_back({names.back().c_str() + 2, hasValue ? required_argument : no_argument,
                                   nullptr, 0x100 + index});
        }
    };
    // longOptions keeps pointers into these strings. Without the reservation a growing vector
    // would move them, and short strings keep their characters inside the object, so the pointers
    // would dangle.
    names.reserve(valueOptions.size() + flagOptions.size());
    for (const std::string& name : valueOptions) add(name, true);
    for (const std::string& name : flagOptions) add(name, false);
    // getopt_long finds the end of the table by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // Maps a getopt code back to the name as listed. For sign, --chain is at position 2, so 0x102
    // gives "--chain", while 'o' gives "-o". An abbreviated long option therefore comes out under
    // its full name.
    const auto nameOf = [&](int c) -> std::string {
        if (c >= 0x100) return names[static_cast<std::size_t>(c - 0x100)];
        return std::string("-") + static_cast<char>(c);
    };

    Args args;
    ::opterr = 0;
    ::optind = 0;  // a full re-initialisation of getopt's state
    int c;
    while ((c = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        if (c == '?') {
            // For an unknown short option optopt holds its letter. For an unknown long one it is
            // 0, and the word just consumed, argv[optind - 1], is quoted instead.
            const std::string given = ::optopt != 0 ? nameOf(::optopt) : std::string(argv[::optind - 1]);
            throw UsageError("unknown option " + given);
        }
        if (c == ':')
            throw UsageError("option " +
                             (::optopt != 0 ? nameOf(::optopt) : std::string(argv[::optind - 1])) +
                             " needs a value");
        const std::string name = nameOf(c);
        if (std::find(valueOptions.begin(), valueOptions.end(), name) != valueOptions.end()) {
            // Refused, since value() returns the first match and a second value would be ignored
            // silently.
            if (args.value(name)) throw UsageError("option " + name + " given twice");
            args.values.emplace_back(name, ::optarg);
        } else {
            args.flags.push_back(name);
        }
    }
    // GNU getopt moves operands behind the options as it scans, so those given first, as in "sign
    // app --key K.pem", are also found from optind on. Words after "--" end up here too.
    for (int i = ::optind; i < argc; ++i) args.operands.emplace_back(argv[i]);
    return args;
}

// Gives 16 hex digits from 8 random bytes, so that runs writing to the same directory do not pick
// the same temporary name.
std::string randomSuffix() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) throw ExitError(kIoError, "getrandom failed");
    std::string out;
    for (const unsigned char b : bytes) {
        // Two digits and the terminating null; a byte of 10 becomes "0a".
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

// Writes a signed copy of `in` to `outputPath` through a temporary file in the same directory,
// renamed over the destination only when complete.
void writeSigned(int in, std::uint64_t codeLength, mode_t mode, const std::string& outputPath,
                 const CodeSign::SigningIdentity& identity, const std::string& identifier) {
    // Splits the path at its last slash: "app" gives "." and "app", "/app" gives "/" and "app",
    // "out/app" gives "out" and "app".
    const std::size_t slash = outputPath.rfind('/');
    const std::string dirPath = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : outputPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
    if (name.empty()) throw UsageError("output names a directory: " + outputPath);
    // Creation, rename and removal all go through this descriptor, so they act on one directory
    // even if its path is renamed meanwhile.
    Platform::Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw ExitError(kIoError, dirPath + ": " + std::strerror(errno));
    const std::string temp = "." + name + ".codesign-" + randomSuffix();
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the unfinished copy private
    // to its owner until the final mode is set.
    Platform::Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) throw ExitError(kIoError, dirPath + "/" + temp + ": " + std::strerror(errno));
    try {
        // The output is a new file, so signing in place still reads the untouched input through
        // its own descriptor.
        identity.signFile(in, codeLength, out.get(), identifier);
        // The mode is set after the content because a write can clear set-user-ID and set-group-ID
        // bits. 07777 drops the file type bits from st_mode. The data is flushed before the
        // rename, so the destination name is not given to content that failed to reach the disk.
        if (::fchmod(out.get(), mode & 07777) != 0 || ::fsync(out.get()) != 0)
            throw std::system_error(errno, std::generic_category(), "write");
        if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename");
    } catch (const std::system_error& e) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw ExitError(kIoError, outputPath + ": " + e.code().message());
    } catch (...) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        // The temporary file is gone by now; the exception keeps its type so that runSign can
        // choose the status.
        throw;
    }
}

int runSign(int argc, char** argv) {
    const Args args =
        parseArgs(argc, argv, {"--identifier", "--key", "--chain", "-o"}, {"--replace", "--help"});
    // Tested before the required options, so "sign --help" works alone. The comma operator prints
    // first and then yields kOk.
    if (args.flag("--help")) return std::cout << kSignHelp << kExitText, kOk;
    const auto identifier = args.value("--identifier");
    const auto key = args.value("--key");
    const auto chain = args.value("--chain");
    if (!identifier || !key || !chain) throw UsageError("sign needs --identifier, --key and --chain");
    if (args.operands.size() != 1) throw UsageError("sign needs exactly one INPUT");
    const std::string& input = args.operands.front();

    const std::string keyPem = readPemFile(*key);
    const std::string chainPem = readPemFile(*chain);
    // Optional only so that it can be built inside the try block and used after it.
    std::optional<CodeSign::SigningIdentity> identity;
    try {
        identity.emplace(keyPem, chainPem);
    } catch (const std::runtime_error& e) {
        throw ExitError(kBadIdentity, e.what());
    }
    Platform::Fd in = openInput(input);
    CodeSign::CodeExtent extent;
    try {
        // std::system_error derives from std::runtime_error, so its handler comes first; otherwise
        // a read error would be reported as a damaged signature.
        extent = CodeSign::codeExtent(in.get());
    } catch (const std::system_error& e) {
        throw ExitError(kIoError, input + ": " + e.code().message());
    } catch (const std::runtime_error& e) {
        throw ExitError(kInvalid, input + ": damaged signature (" + e.what() + "); not signing");
    }
    if (extent.signedFile && !args.flag("--replace"))
        throw ExitError(kAlreadySigned, input + ": already signed (use --replace to replace the signature)");
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throw ExitError(kIoError, input + ": " + std::strerror(errno));
    try {
        // Without -o the input path is also the output path, and the signed copy replaces the
        // input.
        writeSigned(in.get(), extent.codeLength, st.st_mode, args.value("-o").value_or(input), *identity,
                    *identifier);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    } catch (const ExitError&) {
        // Keeps a status chosen in writeSigned, such as kIoError, from being turned into
        // kBadIdentity by the next handler.
        throw;
    } catch (const std::runtime_error& e) {
        throw ExitError(kBadIdentity, e.what());
    }
    return kOk;
}

// Returns null when --anchor is absent, which callers take as the cue for the built-in verifier.
// An ExitError from readPemFile passes unchanged, so an anchor that cannot be opened gives 8 and
// one that cannot be used gives 7.
std::unique_ptr<CodeSign::Verifier> verifierFor(const Args& args) {
    const auto anchor = args.value("--anchor");
    if (!anchor) return nullptr;
    try {
        return std::make_unique<CodeSign::Verifier>(readPemFile(*anchor));
    } catch (const ExitError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw ExitError(kBadIdentity, *anchor + ": " + e.what());
    }
}

// Statuses that break out of the switch share kInvalid, as would a value outside the enumeration,
// so success comes from verified alone.
Exit exitFor(CodeSign::Examination::Status status) {
    using Status = CodeSign::Examination::Status;
    switch (status) {
        case Status::verified:
            return kOk;
        case Status::notSigned:
            return kNotSigned;
        case Status::ioError:
            return kIoError;
        case Status::notAnchored:
        case Status::invalid:
            break;
    }
    return kInvalid;
}

int runVerify(int argc, char** argv) {
    const Args args = parseArgs(argc, argv, {"-R", "--anchor"}, {"--help"});
    if (args.flag("--help")) return std::cout << kVerifyHelp << kExitText, kOk;
    if (args.operands.size() != 1) throw UsageError("verify needs exactly one FILE");
    const std::string& file = args.operands.front();
    std::optional<CodeSign::Requirement> requirement;
    if (const auto text = args.value("-R")) {
        // Parsed before the anchor and the file are opened, so a bad requirement is reported as 5
        // even if the file does not exist.
        requirement = CodeSign::Requirement::parse(*text);
        if (!requirement) throw ExitError(kBadRequirement, "requirement not understood: " + *text);
    }
    const auto own = verifierFor(args);
    // The reference may point into own, which therefore has to stay in scope as long as the
    // verifier is used.
    const CodeSign::Verifier& verifier = own ? *own : CodeSign::Verifier::builtIn();
    Platform::Fd fd = openInput(file);
    const CodeSign::Examination result = verifier.examine(fd.get());
    if (result.status != CodeSign::Examination::Status::verified)
        throw ExitError(exitFor(result.status), file + ": " + result.error);
    // facts is dereferenced on the strength of the verified status checked just above, so this
    // test must stay after it.
    if (requirement && !requirement->isSatisfiedBy(*result.facts))
        throw ExitError(kRequirementNotMet, file + ": signature valid, but the requirement is not satisfied");
    std::cout << file << ": valid signature, identifier " << result.facts->identifier
              << (requirement ? ", requirement satisfied" : "") << "\n";
    return kOk;
}

int runDisplay(int argc, char** argv) {
    const Args args = parseArgs(argc, argv, {"--anchor"}, {"--help"});
    if (args.flag("--help")) return std::cout << kDisplayHelp << kExitText, kOk;
    if (args.operands.size() != 1) throw UsageError("display needs exactly one FILE");
    const std::string& file = args.operands.front();
    const auto own = verifierFor(args);
    const CodeSign::Verifier& verifier = own ? *own : CodeSign::Verifier::builtIn();
    Platform::Fd fd = openInput(file);
    const CodeSign::Examination result = verifier.examine(fd.get());
    // Whether there are facts decides here, not the status, so a signature with facts but no
    // anchor is still shown and the result is 0.
    if (!result.facts) throw ExitError(exitFor(result.status), file + ": " + result.error);
    const CodeSign::SigningFacts& facts = *result.facts;
    std::cout << "File:       " << file << "\n";
    std::cout << "Anchored:   " << (facts.anchored ? "yes" : "no (" + result.error + ")") << "\n";
    std::cout << "Identifier: " << facts.identifier << "\n";
    std::cout << "Team:       ";
    // A team is named only when the subject has exactly one unit; for none or several the count is
    // printed, as no single one could be chosen.
    if (facts.leafOUs.size() == 1) {
        std::cout << facts.leafOUs.front() << "\n";
    } else {
        std::cout << "(" << facts.leafOUs.size() << " organisational units in the signer's subject)\n";
    }
    std::cout << "Format:     " << facts.codeDirectoryVersion
              << (facts.codeDirectoryVersion == 1 ? " (one hash of the whole code)"
                                                  : " (hashes of 1 MiB chunks)")
              << "\n";
    std::cout << "Digest:     sha256 " << facts.digestHex << "\n";
    // The label stands on the first subject only; the others are indented to line up below it.
    for (std::size_t i = 0; i < facts.chainSubjects.size(); ++i)
        std::cout << (i == 0 ? "Chain:      " : "            ") << facts.chainSubjects[i] << "\n";
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsageText;
        return kUsage;
    }
    const std::string verb = argv[1];
    try {
        if (verb == "sign") return runSign(argc - 1, argv + 1);
        if (verb == "verify") return runVerify(argc - 1, argv + 1);
        if (verb == "display") return runDisplay(argc - 1, argv + 1);
        if (verb == "--help" || verb == "-h" || verb == "help") {
            std::cout << kUsageText << kExitText;
            return kOk;
        }
        throw UsageError("unknown verb '" + verb + "'");
    } catch (const UsageError& e) {
        std::cerr << "kolvane-codesign: " << e.what() << "\n" << kUsageText;
        return kUsage;
    } catch (const ExitError& e) {
        std::cerr << "kolvane-codesign: " << e.what() << "\n";
        return e.code;
    } catch (const std::exception& e) {
        // Exceptions no runner has translated end here with kIoError.
        std::cerr << "kolvane-codesign: " << e.what() << "\n";
        return kIoError;
    }
}
