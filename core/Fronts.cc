// The fronts of the core (see Fronts.h).
#include "core/Fronts.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "HelperShared/ServedUser.h"
#include "Platform/Process.h"
#include "channel/Handover.h"
#include "channel/SocketMessage.h"
#include "core/Core.h"
#include "core/Faults.h"
#include "core/Service.h"

extern char** environ;

namespace Helper {

// One front: its process, the core's end of its control socket, and the descriptors of the
// connections it serves (their client sockets and the core's ends of their channels), so that
// ending it ends all of them, whatever the process does.
struct Fronts::Process {
    pid_t pid = -1;
    Platform::Fd pidfd;
    Platform::Fd control;

    std::mutex mutex;
    std::set<int> held;  // guarded by mutex
    bool ended = false;  // guarded by mutex

    bool running() {
        {
            std::lock_guard lock(mutex);
            if (ended) return false;
        }
        return !Platform::Process::ended(pidfd.get());
    }
    // A front that sent anything malformed is no longer believed: its control socket, its
    // channels and its clients' connections are shut down (the descriptors it holds then lead
    // nowhere), and its user's next connection gets a new front.
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        ::shutdown(control.get(), SHUT_RDWR);
        for (const int fd : held) ::shutdown(fd, SHUT_RDWR);
    }
    // False when the front has been ended: the descriptors are then not to be used.
    bool hold(std::initializer_list<int> fds) {
        std::lock_guard lock(mutex);
        if (ended) return false;
        held.insert(fds);
        return true;
    }
    void release(std::initializer_list<int> fds) {
        std::lock_guard lock(mutex);
        for (const int fd : fds) held.erase(fd);
    }
};

namespace {

Platform::Fd pidfdOf(pid_t pid) {
    Platform::Fd fd = Platform::Process::pidfdOf(pid);
    if (!fd) throw std::system_error(errno, std::generic_category(), "pidfd_open");
    return fd;
}

// `program --front UID GID` with the front's end of the control socket as descriptor 3 and
// nothing else open but the standard ones; its environment is the core's (its signal mask
// too, which the front resets: Front.cc).
std::shared_ptr<Fronts::Process> start(const std::string& program, const std::string& name, uid_t uid,
                                       gid_t gid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    auto front = std::make_shared<Fronts::Process>();
    front->control.reset(pair[0]);
    Platform::Fd frontEnd(pair[1]);
    // dup2 onto itself would leave close-on-exec set.
    if (frontEnd.get() == Front::kControlDescriptor) frontEnd.reset(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, frontEnd.get(), Front::kControlDescriptor);
    // Whatever else the core has open and forgot to mark close-on-exec stays with the core.
    posix_spawn_file_actions_addclosefrom_np(&actions, Front::kControlDescriptor + 1);
    const std::string uidText = std::to_string(uid);
    const std::string gidText = std::to_string(gid);
    char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>(Front::kArgument),
                    const_cast<char*>(uidText.c_str()), const_cast<char*>(gidText.c_str()), nullptr};
    const int err = ::posix_spawn(&front->pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::system_error(err, std::generic_category(), "starting a front");
    // Not reaped before this (SIGCHLD is ignored, which reaps it only once it has ended and
    // the pidfd then still says so).
    front->pidfd = pidfdOf(front->pid);
    return front;
}

// The connection's channel served on a thread of its own until it ends; then the client's
// connection is shut down, whatever the front still holds of it.
void serveChannel(const std::shared_ptr<Fronts::Process>& front, Platform::Fd connection, uid_t uid,
                  std::unique_ptr<Transport::ConnectionPlace> place, std::shared_ptr<BatchService> service,
                  Platform::Fd channel) {
    std::thread([front, connection = std::move(connection), uid, place = std::move(place),
                 service = std::move(service), channel = std::move(channel)]() mutable {
        const int client = connection.get();
        const int core = channel.get();
        if (!front->hold({client, core})) {
            // The front was ended before this thread could hold the connection: it is shut
            // down as the front's end shuts down those it holds (the front may keep a copy).
            place.reset();  // before the client's socket closes
            ::shutdown(client, SHUT_RDWR);
            return;
        }
        {
            // The place leaves the budgets before the client's socket closes.
            CoreConnection served(std::move(channel), uid, std::move(service), std::move(place));
            if (!served.serve()) {
                sayFault("the front of user " + std::to_string(uid) +
                         " sent a record that is not a well-formed request and was ended");
                front->end();
            }
            front->release({client, core});
        }
        ::shutdown(client, SHUT_RDWR);
    }).detach();
}

}  // namespace

Fronts::Fronts(std::string program) : program_(std::move(program)), name_(program_) {
    // The name it shows in the process list: the file the program was started from.
    char path[PATH_MAX];
    const ssize_t n = ::readlink(program_.c_str(), path, sizeof path - 1);
    if (n > 0) name_.assign(path, static_cast<std::size_t>(n));
}

Fronts::~Fronts() = default;

std::shared_ptr<Fronts::Process> Fronts::frontOf(uid_t uid, gid_t gid) {
    std::erase_if(fronts_, [](auto& entry) { return !entry.second->running(); });
    if (const auto it = fronts_.find(uid); it != fronts_.end()) return it->second;
    auto front = start(program_, name_, uid, gid);
    fronts_.emplace(uid, front);
    return front;
}

void Fronts::endAll(std::chrono::milliseconds grace) {
    std::vector<pollfd> running;
    for (const auto& [uid, front] : fronts_) {
        ::shutdown(front->control.get(), SHUT_RDWR);
        running.push_back({front->pidfd.get(), POLLIN, 0});
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!running.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        if (::poll(running.data(), running.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
            return;
        std::erase_if(running, [](const pollfd& front) { return front.revents != 0; });
    }
}

void Fronts::handOver(Platform::Fd connection, const HelperShared::ServedUser& served,
                      std::unique_ptr<Transport::ConnectionPlace> place) {
    const uid_t uid = served.record.uid;
    auto service = std::make_shared<Service>(served.policy, served.record.group);
    ChannelPair channel = channelPair();
    const char byte = 'c';
    const int fds[2] = {connection.get(), channel.front.get()};
    // A front found ended at the hand-over (it died since it was last looked at) gets one
    // successor for this connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<Process> front = frontOf(uid, served.record.group);
        if (!front) return;
        // Never waits: a front that does not take its connections loses them, not the core's
        // time.
        if (Transport::sendMessageWithDescriptors(front->control.get(), &byte, 1, fds, MSG_DONTWAIT)) {
            channel.front.reset();
            serveChannel(front, std::move(connection), uid, std::move(place), std::move(service),
                         std::move(channel.core));
            return;
        }
        if (errno == EAGAIN) return;
        front->end();
    }
}

}  // namespace Helper
