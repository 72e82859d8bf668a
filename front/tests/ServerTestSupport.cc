// Shared pieces of the server transport tests.
#include "ServerTestSupport.h"

#include <linux/sched.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include "HelperShared/HelperIDs.h"
#include "Json.h"
#include "Platform/MainLoop.h"
#include "Varlink/Varlink.h"
#include "core/Core.h"
#include "core/Testing.h"
#include "front/CoreEnded.h"

extern char** environ;

namespace TransportTest {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void onMainLoop(std::function<void()> block) {
    static std::once_flag started;
    std::call_once(started, [] { std::thread([] { Platform::MainLoop::main().run(); }).detach(); });
    std::promise<void> done;
    Platform::MainLoop::main().post([&] {
        try {
            block();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void FakeService::run(Batch batch, RunReply reply) {
    std::unique_lock lock(mutex_);
    batches_.push_back(batch);
    // Latched: the first call to leave must not make the others miss the meeting.
    if (++inside_ >= wanted_) met_ = true;
    changed_.notify_all();
    bool success = true;
    std::optional<std::string> message;
    if (behaviour_ == Behaviour::WaitForPeer) {
        const bool met = changed_.wait_for(lock, kTimeout, [&] { return met_ || released_; });
        if (!met) {
            success = false;
            message = "alone";
        }
    } else if (!batch.empty() && !batch[0].empty()) {
        success = false;
        message = batch[0][0];
    }
    lock.unlock();
    switch (behaviour_) {
        case Behaviour::NeverReply:
            break;
        case Behaviour::ReplyTwice:
            reply(success, message);
            reply(true, std::nullopt);
            break;
        case Behaviour::Throw:
            throw std::runtime_error("fault in the exported object");
        case Behaviour::CoreEnded:
            throw Transport::CoreEnded();
        default:
            reply(success, message);
    }
    lock.lock();
    --inside_;
    ++completed_;
    changed_.notify_all();
}

void FakeService::version(VersionReply reply) {
    {
        std::lock_guard lock(mutex_);
        ++versions_;
    }
    reply("fake");
}

std::vector<Batch> FakeService::batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

int FakeService::versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
}

void FakeService::expectConcurrent(int count) {
    std::lock_guard lock(mutex_);
    wanted_ = count;
}

void FakeService::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool FakeService::waitCompleted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return completed_ >= count; });
}

std::shared_ptr<HelperShared::KolvaneHelperProtocol> TestAdmission::admit(uid_t uid) {
    offered.push_back(uid);
    if (refuse(uid)) return nullptr;
    if (object) return object;
    return service;
}

namespace {

// The core's opener. This test process's own threads that act as other users (asUser) are
// taken for the users they act as: the core reads a process's user from its main thread, which
// stays root here.
Transport::SenderImage openSenderImage(pid_t pid, int pidfd, uid_t uid) {
    return Helper::executableOf(pid, pidfd, pid == ::getpid() ? ::getuid() : uid);
}

}  // namespace

Server::Server(std::string_view requirement)
    : admission_(std::make_shared<TestAdmission>()),
      connections_(std::make_shared<const Transport::HandedOverConnections>(requirement)) {
    char tmpl[] = "/tmp/transport-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    dir_ = tmpl;
    // Test users connect from threads that have given up root.
    if (::chmod(dir_.c_str(), 0755) != 0) fail("chmod");
    path_ = dir_ + "/helper.socket";
    onMainLoop([&] {
        listener_ = std::make_unique<Transport::Listener>(Transport::listenAt(path_));
        listener_->resume(
            [admission = admission_](uid_t uid) -> std::optional<HelperShared::ServedUser> {
                admission->admitted = admission->admit(uid);
                if (!admission->admitted) return std::nullopt;
                return HelperShared::ServedUser{HelperShared::UserRecord{"", uid, uid, "/"},
                                                HelperShared::HelperPolicy{"/", uid, {}}};
            },
            [admission = admission_, connections = connections_](
                Platform::Fd connection, HelperShared::ServedUser served,
                std::unique_ptr<Transport::ConnectionPlace> place) {
                const uid_t uid = served.record.uid;
                connections->serve(std::move(connection), uid, std::move(place),
                                   std::move(admission->admitted),
                                   [uid](pid_t pid, int pidfd) { return openSenderImage(pid, pidfd, uid); });
            });
    });
}

Server::~Server() {
    // Connection threads still ending would otherwise outlive the test.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (Transport::ListenerTesting::openConnections(*listener_) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    onMainLoop([&] { listener_.reset(); });
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
}

bool Server::waitUntilNoneHandling() const {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (Transport::ListenerTesting::handlingConnections(*listener_) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Platform::Fd connectTo(const std::string& path) {
    Platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect " + path);
    return fd;
}

Platform::Fd connectVerified(const std::string& path) {
    Platform::Fd fd = connectTo(path);
    const std::string getInfo = "{\"method\":\"org.varlink.service.GetInfo\"}";
    if (!sendAll(fd.get(), getInfo + '\0') || !readMessage(fd.get()))
        throw std::runtime_error("GetInfo was not answered on " + path);
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> readMessage(int fd, std::chrono::milliseconds timeout) {
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
            throw std::runtime_error("no reply within the timeout");
        // One byte at a time: the rest stays queued for the next call.
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\0') return message;
        message.push_back(c);
    }
}

bool closedByServer(int fd, std::chrono::milliseconds timeout) {
    try {
        return !readMessage(fd, timeout).has_value();
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string versionCall() { return Varlink::encodeVersionCall(HelperShared::HelperIDs::machService) + '\0'; }

std::string runCall(const Batch& batch) {
    return Varlink::encodeRunCall(HelperShared::HelperIDs::machService, batch) + '\0';
}

std::string errorOf(const std::string& reply) {
    auto parsed = Varlink::Json::parse(reply, Varlink::kMaxNestingDepth);
    const auto* value = std::get_if<Varlink::Json::Value>(&parsed);
    if (value == nullptr) throw std::runtime_error("reply is not JSON: " + reply);
    const Varlink::Json::Value* error = value->find("error");
    return error && error->string() ? *error->string() : "";
}

void asUser(uid_t uid, const std::function<void()>& fn) {
    std::exception_ptr failure;
    std::thread([&] {
        // The raw system call changes this thread only (glibc's wrapper changes them all).
        if (::syscall(SYS_setresuid, uid, uid, 0) != 0) {
            failure = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "setresuid"));
            return;
        }
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        ::syscall(SYS_setresuid, 0, 0, 0);
    }).join();
    if (failure) std::rethrow_exception(failure);
}

namespace {

pid_t spawn(const std::vector<std::string>& argv, int fd, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, 10);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::system_error(err, std::generic_category(), "spawn " + argv[0]);
    return pid;
}

// A child with the process id `pid`, which then runs `argv` (clone3 with set_tid: root only).
pid_t spawnAt(pid_t pid, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    clone_args clone{};
    clone.exit_signal = SIGCHLD;
    clone.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
    clone.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &clone, sizeof clone);
    if (child < 0) fail("clone3 with process id " + std::to_string(pid));
    if (child == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return static_cast<pid_t>(child);
}

}  // namespace

StoppedProgram::StoppedProgram(const std::vector<std::string>& argv, int fd, pid_t pid)
    : pid_(pid > 0 ? spawnAt(pid, argv) : spawn(argv, fd, -1)) {
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) {
        pid_ = -1;
        throw std::runtime_error(argv[0] + " ended instead of stopping");
    }
}

bool StoppedProgram::resume() {
    if (pid_ < 0) return false;
    ::kill(pid_, SIGCONT);
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) return true;
    pid_ = -1;
    return false;
}

StoppedProgram::~StoppedProgram() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> runProgram(const std::vector<std::string>& argv, int fd) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    Platform::Fd readEnd(out[0]), writeEnd(out[1]);
    const pid_t pid = spawn(argv, fd, writeEnd.get());
    writeEnd.reset();
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace TransportTest
