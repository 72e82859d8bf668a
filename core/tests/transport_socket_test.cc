// Where the listening socket comes from: our own bind at a path (replacing only a stale
// socket), or the descriptor systemd hands over. Runs without threads, so it may fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/Listener.h"
#include "core/SocketActivation.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/transport-socket-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {}));
    }
    std::string path;
};

bool canConnect(const std::string& path) {
    Platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A socket file nobody listens on any more, as a crashed daemon leaves it.
void makeStaleSocket(const std::string& path) {
    Platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
}

TEST(ListenAt, CreatesAListeningSocketEveryoneMayUse) {
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "over a stale socket" : "fresh");
        TempDir dir;
        const std::string path = dir.path + "/helper.socket";
        if (stale) makeStaleSocket(path);
        ::umask(077);
        Platform::Fd fd = Transport::listenAt(path);
        ::umask(022);
        struct stat st;
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0666u, st.st_mode & 07777);
        EXPECT_TRUE(canConnect(path));
        EXPECT_EQ(1u, dir.entries());  // no temporary name left behind
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    }
}

TEST(ListenAt, RefusesToReplaceAnythingButASocket) {
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Row> rows = {
        {"regular file",
         [](const std::string& p) { Platform::Fd(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }},
        {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        {"symlink to a socket",
         [](const std::string& p) {
             makeStaleSocket(p + ".target");
             EXPECT_EQ(0, ::symlink((p + ".target").c_str(), p.c_str()));
         }},
        {"dangling symlink",
         [](const std::string& p) { EXPECT_EQ(0, ::symlink("/nonexistent", p.c_str())); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.path + "/helper.socket";
        row.make(path);
        struct stat before, after;
        ASSERT_EQ(0, ::lstat(path.c_str(), &before));
        const std::size_t entries = dir.entries();
        EXPECT_THROW(Transport::listenAt(path), std::system_error);
        ASSERT_EQ(0, ::lstat(path.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(entries, dir.entries());
    }
}

TEST(ListenAt, LeavesASocketSomeoneListensOn) {
    TempDir dir;
    const std::string path = dir.path + "/helper.socket";
    const Platform::Fd first = Transport::listenAt(path);
    struct stat before, after;
    ASSERT_EQ(0, ::lstat(path.c_str(), &before));
    try {
        Transport::listenAt(path);
        ADD_FAILURE() << "a live socket was replaced";
    } catch (const std::system_error& e) {
        EXPECT_EQ(EADDRINUSE, e.code().value()) << e.what();
    }
    ASSERT_EQ(0, ::lstat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(1u, dir.entries());
    EXPECT_TRUE(canConnect(path));
}

TEST(ListenAt, RefusesUnusablePaths) {
    for (const std::string& path : {std::string("relative.socket"), std::string("/tmp/"),
                                    "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x'),
                                    std::string("/nonexistent-dir/helper.socket")}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(Transport::listenAt(path), std::system_error);
    }
}

// Socket activation, each case in a child process with its own fd 3 and environment.
enum Outcome { NotActivated = 10, Activated, Threw, EnvironmentLeft, WrongDescriptor };

int activationChild(int fd3, const std::string& listenPid) {
    if (fd3 >= 0 && ::dup2(fd3, 3) != 3) return 1;
    ::setenv("LISTEN_PID", listenPid.c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "helper", 1);
    int outcome;
    try {
        std::optional<Platform::Fd> fd = Transport::detail::takeActivatedSocket();
        outcome = fd ? Activated : NotActivated;
        if (fd && (fd->get() != 3 || !(::fcntl(3, F_GETFD) & FD_CLOEXEC))) outcome = WrongDescriptor;
        if (fd) fd->release();
    } catch (const std::system_error&) {
        outcome = Threw;
    }
    if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES"))
        outcome = EnvironmentLeft;
    return outcome;
}

Platform::Fd listeningSocket(int family, int type, bool listening) {
    Platform::Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr))
            << std::strerror(errno);
    } else {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;  // autobind to an abstract name
        EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)))
            << std::strerror(errno);
    }
    if (listening) ::listen(fd.get(), 1);
    return fd;
}

TEST(SocketActivation, TakesOnlyAListeningUnixStreamSocketMeantForUs) {
    TempDir dir;
    struct Row {
        const char* name;
        std::function<Platform::Fd()> fd3;
        bool forUs;  // LISTEN_PID names the child itself
        int outcome;
    };
    const std::vector<Row> rows = {
        {"listening unix stream", [] { return listeningSocket(AF_UNIX, SOCK_STREAM, true); }, true,
         Activated},
        {"meant for another process", [] { return listeningSocket(AF_UNIX, SOCK_STREAM, true); }, false,
         NotActivated},
        {"unix stream not listening", [] { return listeningSocket(AF_UNIX, SOCK_STREAM, false); }, true,
         Threw},
        {"unix datagram", [] { return listeningSocket(AF_UNIX, SOCK_DGRAM, false); }, true, Threw},
        {"listening TCP", [] { return listeningSocket(AF_INET, SOCK_STREAM, true); }, true, Threw},
        {"regular file",
         [&] { return Platform::Fd(::open((dir.path + "/f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)); },
         true, Threw},
        {"nothing at fd 3", [] { return Platform::Fd(); }, true, Threw},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Platform::Fd fd = row.fd3();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!fd) ::close(3);
            const std::string pid = row.forUs ? std::to_string(::getpid()) : std::to_string(::getppid());
            ::_exit(activationChild(fd.get(), pid));
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(row.outcome, WEXITSTATUS(status));
    }
}

TEST(Listener, RefusesADescriptorThatIsNotAListeningSocket) {
    EXPECT_THROW(Transport::Listener(listeningSocket(AF_UNIX, SOCK_STREAM, false)), std::system_error);
    EXPECT_THROW(Transport::Listener(Platform::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC))),
                 std::system_error);
    EXPECT_NO_THROW(Transport::Listener(listeningSocket(AF_UNIX, SOCK_STREAM, true)));
}

}  // namespace
