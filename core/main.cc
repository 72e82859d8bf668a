// The helper daemon's entry point: listens on its service socket, hands each admitted
// connection to its user's unprivileged front and serves the front's requests, and ends itself
// once idle for more than two minutes.
//
// There is no configuration file and no environment variable of the daemon's own
// (LISTEN_FDS/LISTEN_PID belong to systemd's socket activation, which the transport takes up).
// The command line knows --help and --version and refuses anything else, so a mistyped
// invocation by hand never starts a second daemon. The one other form, `--front UID GID` with a
// socket as descriptor 3, is how the daemon starts its own fronts (helper/Front.h); by hand it
// gains nothing, since a front first drops to that user and then serves only what arrives on
// that socket.

#include <malloc.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/ServedUser.h"
#include "Platform/Fd.h"
#include "Platform/FileOps.h"
#include "Platform/MainLoop.h"
#include "Platform/Process.h"
#include "core/Admission.h"
#include "core/Fronts.h"
#include "core/Idle.h"
#include "core/Listener.h"
#include "front/Front.h"

#ifndef KOLVANE_VERSION
#define KOLVANE_VERSION "(unversioned build)"
#endif

namespace {

using Seconds = std::chrono::duration<double>;

constexpr Seconds kIdleTimerInterval{30.0};
// The process ends at the first tick that finds strictly more idle time than this.
constexpr Seconds kIdleLimit{120.0};
// After SIGTERM/SIGINT, how often to look again whether the running batches have ended.
constexpr Seconds kStopRetryInterval{0.1};
// Arenas of the allocator for all threads together (see main).
constexpr int kMallocArenas = 4;
// How long the end of the process waits for the users' fronts to send the replies they have
// (a front writes one in microseconds; one that its user stops or starves is not waited for).
constexpr std::chrono::milliseconds kFrontsGrace{250};

// The users' fronts; main loop's thread only.
Helper::Fronts* fronts = nullptr;

// Ends the process with status 0. _Exit, not exit: connection threads may still be reading
// their sockets or checking a signature, and exit() would run static destructors and
// OpenSSL's atexit clean-up under them. No batch is running (the callers made sure), the
// daemon has nothing to flush (it writes no log), and the kernel closes every socket.
// A socket file the daemon created itself (started without systemd) is removed first, so no
// dead name is left behind for clients to fail on. The fronts get a moment for their last
// replies and end with this process (their death signal), so that neither a stop nor the idle
// exit of the service waits on what a user does to her own front. Main loop's thread only.
[[noreturn]] void endProcess() {
    Transport::removeCreatedSocketFile();
    Platform::removeMoveNotesIfEmpty();
    if (fronts != nullptr) fronts->endAll(kFrontsGrace);
    std::_Exit(EXIT_SUCCESS);
}

// Wall-clock time on purpose: a change of the system clock moves the exit. The current time
// is taken before Idle::last() is read, since that first read sets it to "now". A batch that
// is still executing when the limit passes holds the exit back; the next tick decides again.
void idleTick() {
    const Helper::Idle::Clock::time_point now = Helper::Idle::Clock::now();
    const Helper::Idle::Clock::time_point last = Helper::Idle::last();
    const double idle = std::chrono::duration_cast<Seconds>(now - last).count();
    if (idle > kIdleLimit.count() && Helper::Idle::beginExitIfNoBatch()) endProcess();
}

// The service manager's stop request (SIGTERM) and an interactive ^C (SIGINT) end the
// process like the idle exit does: never in the middle of a batch, so a stopped or upgraded
// service does not leave a bundle half re-owned.
// Said once, so that an administrator's `systemctl stop` that waits explains itself (the
// journal keeps standard error); nothing is said of a stop that ends at once.
void stopWhenNoBatch() {
    if (Helper::Idle::beginExitIfNoBatch()) endProcess();
    static bool retrying = false;
    if (!retrying) {
        retrying = true;
        const Helper::Idle::Running running = Helper::Idle::running();
        if (running.batches != 0)
            std::fprintf(stderr,
                         "%.*s: asked to stop; waiting for %zu running batch%s to end first (%zu operation%s "
                         "left): a batch that has begun is always finished\n",
                         static_cast<int>(HelperShared::HelperIDs::machService.size()),
                         HelperShared::HelperIDs::machService.data(), running.batches,
                         running.batches == 1 ? "" : "es", running.operationsLeft,
                         running.operationsLeft == 1 ? "" : "s");
        Platform::MainLoop::main().addRepeatingTimer(kStopRetryInterval, [] {
            if (Helper::Idle::beginExitIfNoBatch()) endProcess();
        });
    }
}

// Blocks the stop signals in every thread (the mask is inherited by threads created later)
// and returns a descriptor on which they arrive instead.
Platform::Fd takeStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (int err = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); err != 0)
        throw std::system_error(err, std::generic_category(), "pthread_sigmask");
    Platform::Fd fd(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

// Staging items that an earlier run of the daemon left in the applications root (a crash, a
// removal that failed) are removed before any batch can run; none of them is in use then.
void removeStaleStaging() {
    try {
        (void)Platform::removeStaleStaging(std::string(HelperShared::ServedUser::applicationsRoot));
    } catch (const Platform::OperationError& e) {
        if (e.code().value() != ENOENT)
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(HelperShared::HelperIDs::machService.size()),
                         HelperShared::HelperIDs::machService.data(), e.what());
    }
}

// The soft limit on descriptors up to the hard one (systemd's default is 1,024 of 524,288):
// connections hold a few each (their socket, the pidfds of a request's senders, the
// /proc directories of verified processes) and batches more, and at 1,024 a crowd of
// connections would leave none for the next one. glibc's setrlimit is prlimit64, which the
// unit's system call filter allows.
void raiseDescriptorLimit() {
    if (!Platform::Process::raiseDescriptorLimit())
        std::fprintf(stderr, "%.*s: cannot raise the descriptor limit: %s\n",
                     static_cast<int>(HelperShared::HelperIDs::machService.size()),
                     HelperShared::HelperIDs::machService.data(), std::strerror(errno));
}

[[noreturn]] void serve() {
    // No configuration file, OpenSSL's included: the signature check rests on the anchor built
    // in, not on /etc/ssl/openssl.cnf or $OPENSSL_CONF, and each start is shorter without it.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
        throw std::runtime_error("OpenSSL initialisation failed");
    // Writes to a peer that has gone away must fail with EPIPE, not kill the daemon.
    signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that every thread inherits the blocked mask.
    static const Platform::Fd stopSignals = takeStopSignals();
    raiseDescriptorLimit();
    removeStaleStaging();
    // In memory, beside the socket: the notes of running moves outlive a crash of the daemon,
    // not a restart of the machine.
    Platform::setMoveNotes("/run/" + std::string(HelperShared::HelperIDs::machService) + ".moves");
    Platform::sweepStoppedMoves();

    // Created once and deliberately never destroyed: connection threads refer to it until
    // the process ends.
    auto* listener = new Transport::Listener(HelperShared::HelperIDs::machService);
    // Nothing a client sends is parsed here: each admitted connection goes to its user's
    // front, which runs this program confined to that user (Front.h). Ended fronts are reaped
    // by the kernel; the core learns of their end from their pidfds and channels.
    signal(SIGCHLD, SIG_IGN);
    fronts = new Helper::Fronts("/proc/self/exe");
    listener->resume(Helper::admit, [](Platform::Fd connection, HelperShared::ServedUser served,
                                       std::unique_ptr<Transport::ConnectionPlace> place) {
        fronts->handOver(std::move(connection), served, std::move(place));
    });

    Platform::MainLoop& loop = Platform::MainLoop::main();
    loop.addRepeatingTimer(kIdleTimerInterval, idleTick);
    loop.watchReadable(stopSignals.get(), [] {
        signalfd_siginfo info;
        while (read(stopSignals.get(), &info, sizeof info) == sizeof info) stopWhenNoBatch();
    });
    // run() returns only if the loop is stopped, which nothing does; should it, end as the
    // idle exit does.
    loop.run();
    endProcess();
}

// `--front UID GID`, as the core starts its fronts (not for use by hand, so not in --help):
// the ids, when both are numbers other than 0 and the control socket is there.
std::optional<std::pair<uid_t, gid_t>> frontArguments(int argc, char** argv) {
    if (argc != 4 || std::string_view(argv[1]) != Helper::Front::kArgument) return std::nullopt;
    const auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value == 0 ||
            value == static_cast<std::uint32_t>(-1))
            return std::nullopt;
        return value;
    };
    const auto uid = number(argv[2]);
    const auto gid = number(argv[3]);
    struct stat control {};
    if (!uid || !gid || ::fstat(Helper::Front::kControlDescriptor, &control) != 0 ||
        !S_ISSOCK(control.st_mode))
        return std::nullopt;
    return std::pair<uid_t, gid_t>{*uid, *gid};
}

enum class Arguments { Serve, Exit, Misuse };

Arguments handleArguments(int argc, char** argv) {
    if (argc <= 1) return Arguments::Serve;
    const std::string name(HelperShared::HelperIDs::machService);
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        std::printf(
            "usage: %1$s [--help | --version]\n"
            "\n"
            "The Kolvane privileged helper: moves, re-owns and touches application bundles for\n"
            "the maker's signed application. systemd starts it through %1$s.socket\n"
            "when a client connects to /run/%1$s; it serves every connection and\n"
            "ends itself after two idle minutes. It takes no other arguments, reads no\n"
            "configuration and writes no log.\n"
            "\n"
            "Started by hand as root without a socket from systemd, it creates the socket\n"
            "itself (refusing when another process listens there) and removes it on exit.\n"
            "\n"
            "  -h, --help     print this text\n"
            "  -V, --version  print the version and the protocol version\n"
            "\n"
            "See %1$s(8).\n",
            name.c_str());
        return Arguments::Exit;
    }
    if (argc == 2 && (arg == "--version" || arg == "-V")) {
        const std::string protocol(HelperShared::HelperIDs::version);
        std::printf("%s %s\nprotocol %s\n", name.c_str(), KOLVANE_VERSION, protocol.c_str());
        return Arguments::Exit;
    }
    std::fprintf(stderr, "%s: unknown argument '%s' (it takes none but --help or --version)\n", name.c_str(),
                 argv[1]);
    return Arguments::Misuse;
}

}  // namespace

int main(int argc, char** argv) {
    // glibc gives each new thread an arena of its own, up to eight per core, and memory freed
    // in one stays with it; connections each run on a thread (in the core and in the fronts),
    // so a burst of large requests would otherwise leave megabytes spread over dozens of
    // arenas that no trim gets back.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    if (const auto front = frontArguments(argc, argv))
        Helper::Front::run(Helper::Front::kControlDescriptor, front->first, front->second);
    switch (handleArguments(argc, argv)) {
        case Arguments::Serve:
            break;
        case Arguments::Exit:
            return EXIT_SUCCESS;
        case Arguments::Misuse:
            return 2;
    }
    // The daemon acts with superuser rights or not at all; say so to an administrator who
    // starts it by hand, rather than failing later on the first operation.
    if (geteuid() != 0) {
        std::fprintf(stderr, "%.*s: must run as root (it is started by its systemd socket unit)\n",
                     static_cast<int>(HelperShared::HelperIDs::machService.size()),
                     HelperShared::HelperIDs::machService.data());
        return EXIT_FAILURE;
    }
    try {
        serve();
    } catch (const std::exception& e) {
        Transport::removeCreatedSocketFile();
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(HelperShared::HelperIDs::machService.size()),
                     HelperShared::HelperIDs::machService.data(), e.what());
        return EXIT_FAILURE;
    }
}
