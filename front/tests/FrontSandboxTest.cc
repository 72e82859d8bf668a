// The front's confinement, checked from outside (its /proc/<pid>/status) and from inside: a
// confined process still verifies a signature on a descriptor it was given, runs threads and
// uses its sockets, but cannot write to the file system, read another user's file, start a
// process or make a call outside its allow-list.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "CodeSign/Verifier.h"
#include "Platform/Fd.h"
#include "channel/SocketMessage.h"
#include "front/Front.h"
#include "front/FrontSandbox.h"

namespace {

constexpr uid_t kFrontUid = 65534;
constexpr gid_t kFrontGid = 65534;
// Owner of the file the front must not read.
constexpr uid_t kOtherUser = 61001;

// What the confined child found, one byte per check: '1' as it should be.
struct Findings {
    char writeRefused = '0';
    char createRefused = '0';
    char otherUsersFileRefused = '0';
    char forkRefused = '0';
    char threadRan = '0';
    char socketWorks = '0';
    char signatureVerified = '0';
};

std::map<std::string, std::string> statusOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

// Before the confinement the child has supplementary groups, whatever the test's own are.
constexpr gid_t kSupplementaryGroups[] = {61002, 61003};

// Runs `body` in a child that confines itself first; returns its wait status. `body` runs
// only once the parent has looked at the child's status (through `inspect`). `prepare` runs in
// the child just before the confinement.
int inConfinedChild(
    const std::function<void(int report)>& body, const std::function<void(pid_t)>& inspect = [](pid_t) {},
    const std::function<void()>& prepare = [] {}) {
    // A child that is gone already must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int toParent[2];
    int toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) std::abort();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        if (::setgroups(std::size(kSupplementaryGroups), kSupplementaryGroups) != 0) ::_exit(2);
        prepare();
        try {
            Helper::FrontSandbox::confine(kFrontUid, kFrontGid, parent);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "confine: %s\n", e.what());
            ::_exit(3);
        }
        char go = 0;
        if (::write(toParent[1], "c", 1) != 1 || ::read(toChild[0], &go, 1) != 1) ::_exit(4);
        body(toParent[1]);
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    char confined = 0;
    if (::read(toParent[0], &confined, 1) == 1) inspect(pid);
    const bool released = ::write(toChild[1], "g", 1) == 1;
    (void)released;  // a child that is gone already is reaped below
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(toParent[0]);
    return status;
}

TEST(FrontSandbox, TheConfinedProcessHasNoPrivilegeAndDoesOnlyItsWork) {
    const std::string secret = "/tmp/front-sandbox-secret-" + std::to_string(::getpid());
    const std::string written = "/tmp/front-sandbox-written-" + std::to_string(::getpid());
    {
        std::ofstream(secret) << "another user's";
        ASSERT_EQ(0, ::chown(secret.c_str(), kOtherUser, kOtherUser));
        ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
        std::ofstream(written) << "";
        ASSERT_EQ(0, ::chmod(written.c_str(), 0666));  // writable by everyone, the front included
    }
    // The signed daemon, opened before confinement as the core hands the front a descriptor.
    const int executable = ::open(SIGNED_PROGRAM, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(executable, 0);

    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    // A no_new_privs the test's process has (a runner may set it) the child inherits, and the
    // front's own would not be seen.
    const bool inheritsNoNewPrivs = statusOf(::getpid())["NoNewPrivs"] != "0";
    std::map<std::string, std::string> status;
    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    const int wait = inConfinedChild(
        [&](int) {
            Findings f;
            ::close(report[0]);
            errno = 0;
            f.writeRefused = ::open(written.c_str(), O_WRONLY | O_CLOEXEC) < 0 && errno == EACCES ? '1' : '0';
            f.createRefused =
                ::open((written + ".new").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644) < 0 ? '1' : '0';
            f.otherUsersFileRefused =
                ::open(secret.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES ? '1' : '0';
            f.forkRefused = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) < 0 && errno == EPERM ? '1' : '0';
            std::thread([&] { f.threadRan = '1'; }).join();
            // A descriptor passed over a socket the front was given, with the calls the core
            // and the front use.
            const int passed[] = {executable};
            char byte = 'x';
            pollfd readable{pair[1], POLLIN, 0};
            f.socketWorks = Transport::sendMessageWithDescriptors(pair[0], &byte, 1, passed) &&
                                    ::poll(&readable, 1, 1000) == 1 &&
                                    Transport::receiveMessage(pair[1], &byte, 1, 1).descriptors.size() == 1
                                ? '1'
                                : '0';
            std::string error;
            f.signatureVerified = CodeSign::Verifier::builtIn().verifyFile(executable, &error) ? '1' : '0';
            if (::write(report[1], &f, sizeof f) != sizeof f) ::_exit(5);
        },
        [&](pid_t pid) { status = statusOf(pid); });
    ::close(report[1]);
    Findings f;
    const ssize_t got = ::read(report[0], &f, sizeof f);
    ::close(report[0]);
    ::close(executable);
    ::close(pair[0]);
    ::close(pair[1]);
    ::unlink(secret.c_str());
    ::unlink(written.c_str());
    ::unlink((written + ".new").c_str());

    ASSERT_TRUE(WIFEXITED(wait)) << "killed by signal " << (WIFSIGNALED(wait) ? WTERMSIG(wait) : 0);
    ASSERT_EQ(0, WEXITSTATUS(wait));
    ASSERT_EQ(static_cast<ssize_t>(sizeof f), got);
    // From outside.
    const std::string ids = std::to_string(kFrontUid) + "\t" + std::to_string(kFrontUid) + "\t" +
                            std::to_string(kFrontUid) + "\t" + std::to_string(kFrontUid);
    EXPECT_EQ(ids, status["Uid"]);
    EXPECT_EQ(std::to_string(kFrontGid) + "\t" + std::to_string(kFrontGid) + "\t" +
                  std::to_string(kFrontGid) + "\t" + std::to_string(kFrontGid),
              status["Gid"]);
    EXPECT_EQ("", status["Groups"]);
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ("0000000000000000", status[set]) << set;
    EXPECT_EQ("1", status["NoNewPrivs"]);
    EXPECT_EQ("2", status["Seccomp"]);  // filter mode
    // From inside.
    EXPECT_EQ('1', f.writeRefused);
    EXPECT_EQ('1', f.createRefused);
    EXPECT_EQ('1', f.otherUsersFileRefused);
    EXPECT_EQ('1', f.forkRefused);
    EXPECT_EQ('1', f.threadRan);
    EXPECT_EQ('1', f.socketWorks);
    EXPECT_EQ('1', f.signatureVerified);
    if (inheritsNoNewPrivs)
        GTEST_SKIP() << "the other checks ran; the test runs with no_new_privs already, so the child "
                        "inherited it and the front's own setting of it is not seen here";
}

// A front that cannot confine itself (here it lacks CAP_SETPCAP, as under a service unit whose
// bounding set leaves that out) says why and ends at once, before it takes any connection.
TEST(FrontSandbox, AFrontThatCannotConfineItselfEndsBeforeServing) {
    int control[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control));
    int err[2];
    ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
    const pid_t pid = ::fork();
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (::dup2(err[1], STDERR_FILENO) != STDERR_FILENO || ::syscall(SYS_capget, &header, caps) != 0)
            ::_exit(6);
        caps[0].effective &= ~(1U << CAP_SETPCAP);
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(7);
        Helper::Front::run(control[1], kFrontUid, kFrontGid);
    }
    ::close(err[1]);
    ::close(control[1]);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string said(4096, '\0');
    const ssize_t got = ::read(err[0], said.data(), said.size());
    said.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(err[0]);
    ::close(control[0]);
    ASSERT_EQ(pid, ended) << "the front went on without its confinement";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_FAILURE) << "wait status " << status;
    EXPECT_NE(std::string::npos, said.find(" front: prctl(PR_CAPBSET_DROP): Operation not permitted\n"))
        << said;
}

// A change of ids leaves a process dumpable or not as fs.suid_dumpable says; the front makes
// itself non-dumpable whatever that setting. Here the child has the front's ids already (it
// kept its capabilities through the change) and is dumpable when the confinement begins.
// The files of /proc/<pid> (not the folder itself) belong to root exactly while the process
// is not dumpable.
TEST(FrontSandbox, TheConfinedProcessIsNotDumpableWhateverTheSystemsSetting) {
    auto alreadyTheFrontsIds = [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresgid(kFrontGid, kFrontGid, kFrontGid) != 0 ||
            ::setresuid(kFrontUid, kFrontUid, kFrontUid) != 0 || ::syscall(SYS_capget, &header, caps) != 0)
            ::_exit(6);
        for (__user_cap_data_struct& half : caps) half.effective = half.permitted;
        if (::syscall(SYS_capset, &header, caps) != 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
            ::_exit(7);
    };
    uid_t owner = kFrontUid;
    const int wait =
        inConfinedChild([](int) {},
                        [&](pid_t pid) {
                            struct stat st {};
                            if (::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st) == 0)
                                owner = st.st_uid;
                        },
                        alreadyTheFrontsIds);
    ASSERT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << "wait status " << wait;
    EXPECT_EQ(0U, owner) << "the confined process is dumpable";
}

// Calls the filter lets through with an answer (not the end of the process).
TEST(FrontSandbox, CallsTheFilterRefusesFailWithTheirErrno) {
    struct Row {
        const char* name;
        std::function<long()> call;
        int error;  // 0: the call succeeds
    };
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const std::vector<Row> rows = {
        {"ioctl FIONREAD",
         [&] {
             int queued = 0;
             return static_cast<long>(::ioctl(pair[0], FIONREAD, &queued));
         },
         0},
        {"another ioctl",
         [&] {
             int flag = 1;
             return static_cast<long>(::ioctl(pair[0], FIONBIO, &flag));
         },
         EPERM},
        {"clone3 of a process",
         [] {
             clone_args args{};
             args.exit_signal = SIGCHLD;
             const long pid = ::syscall(SYS_clone3, &args, sizeof args);
             if (pid == 0) ::_exit(0);
             return pid;
         },
         ENOSYS},
        {"openat2 for writing",
         [] {
             open_how how{};
             how.flags = O_WRONLY | O_CREAT | O_CLOEXEC;
             how.mode = 0644;
             return ::syscall(SYS_openat2, AT_FDCWD, "/tmp/front-sandbox-openat2", &how, sizeof how);
         },
         ENOSYS},
    };
    std::vector<int> errors(rows.size(), -1);
    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    const int wait = inConfinedChild([&](int) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            errno = 0;
            errors[i] = rows[i].call() < 0 ? errno : 0;
        }
        const auto bytes = static_cast<ssize_t>(errors.size() * sizeof(int));
        if (::write(report[1], errors.data(), static_cast<std::size_t>(bytes)) != bytes) ::_exit(5);
    });
    ::close(report[1]);
    const auto bytes = static_cast<ssize_t>(errors.size() * sizeof(int));
    const ssize_t got = ::read(report[0], errors.data(), static_cast<std::size_t>(bytes));
    ::close(report[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    ::unlink("/tmp/front-sandbox-openat2");
    ASSERT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << "wait status " << wait;
    ASSERT_EQ(bytes, got);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].error, errors[i]) << rows[i].name;
}

TEST(FrontSandbox, ACallOutsideTheAllowListEndsTheProcess) {
    struct Row {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Row> rows = {
        {"execve", [] { ::execl("/bin/true", "true", nullptr); }},
        {"mkdir", [] { ::mkdir("/tmp/front-sandbox-dir", 0755); }},
        {"unlink", [] { ::unlink("/tmp/front-sandbox-nothing"); }},
        {"socket", [] { ::socket(AF_UNIX, SOCK_STREAM, 0); }},
        {"ptrace", [] { ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
        {"kill", [] { ::kill(1, 0); }},
        {"setuid back", [] { ::syscall(SYS_setuid, 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int status = inConfinedChild([&](int) { row.call(); });
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(SIGSYS, WTERMSIG(status));
    }
}

// A front never outlives the core that started it, whatever its user does to it: stopped by
// its user, it still ends with the core. One that its core had left before it was confined
// (another process is its parent by then) ends at once.
TEST(FrontSandbox, TheConfinedProcessEndsWithItsParentEvenWhenStopped) {
    int report[2];
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    const pid_t core = ::fork();
    ASSERT_GE(core, 0);
    if (core == 0) {
        const pid_t self = ::getpid();
        if (::fork() == 0) {
            try {
                Helper::FrontSandbox::confine(kFrontUid, kFrontGid, self);
            } catch (const std::exception&) {
                ::_exit(3);
            }
            const pid_t front = ::getpid();
            if (::write(report[1], &front, sizeof front) != sizeof front) ::_exit(4);
            for (;;) ::ppoll(nullptr, 0, nullptr, nullptr);
        }
        // The front alone holds the pipe's writing end: a front that fails to confine itself
        // closes it, so the test reads the end of the pipe instead of waiting for ever.
        ::close(report[1]);
        for (;;) ::pause();
    }
    // However the test ends, the core ends with it (and a confined front with the core), so
    // that no process outlives the test holding its output open.
    struct EndCore {
        pid_t pid;
        ~EndCore() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } endCore{core};
    ::close(report[1]);
    pid_t front = 0;
    pollfd reported{report[0], POLLIN, 0};
    const bool readable = ::poll(&reported, 1, 5000) == 1;
    const ssize_t got = readable ? ::read(report[0], &front, sizeof front) : -1;
    ::close(report[0]);
    ASSERT_EQ(static_cast<ssize_t>(sizeof front), got)
        << (readable ? "the front ended without being confined" : "the front did not say it was confined");
    const Platform::Fd frontEnded(static_cast<int>(::syscall(SYS_pidfd_open, front, 0)));
    ASSERT_TRUE(frontEnded);
    ASSERT_EQ(0, ::kill(front, SIGSTOP));
    // Stopped (state T) before its core ends.
    for (int i = 0; i < 1000 && statusOf(front)["State"].rfind('T', 0) != 0; ++i) ::usleep(1000);
    ASSERT_EQ(0u, statusOf(front)["State"].rfind('T', 0)) << statusOf(front)["State"];
    ASSERT_EQ(0, ::kill(core, SIGKILL));
    ::waitpid(core, nullptr, 0);
    endCore.pid = -1;
    pollfd ended{frontEnded.get(), POLLIN, 0};
    EXPECT_EQ(1, ::poll(&ended, 1, 5000)) << "the stopped front outlived its core";
    ::kill(front, SIGKILL);  // whatever the outcome, nothing is left behind

    const pid_t orphan = ::fork();
    ASSERT_GE(orphan, 0);
    if (orphan == 0) {
        try {
            Helper::FrontSandbox::confine(kFrontUid, kFrontGid, ::getppid() + 1);
        } catch (const std::runtime_error&) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(orphan, ::waitpid(orphan, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "a front whose core had gone was confined";
}

#if defined(__x86_64__)
// A 64-bit process can still make 32-bit calls (int 0x80), whose numbers mean other calls: 20
// is getpid there and writev here, which is allowed. Only the architecture check stops it.
TEST(FrontSandbox, ThirtyTwoBitCallsEndTheProcess) {
    const int status = inConfinedChild([](int) {
        long result = 20;
        asm volatile("int $0x80" : "+a"(result) : : "memory");
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(SIGSYS, WTERMSIG(status));
}
#endif

}  // namespace
