// The core's side of one client connection (see Core.h).
#include "core/Core.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Platform/ProcText.h"
#include "Platform/Process.h"
#include "channel/CoreProtocol.h"
#include "core/Testing.h"

namespace Helper {

namespace {

namespace Wire = CoreProtocol;

// The front closes a connection that has not passed the gate within
// Transport::kVerificationDeadline of its own; the core's bound is for a front that does not,
// with room for one still starting (an exec and OpenSSL's set-up) when the connection came.
constexpr auto kCoreVerificationDeadline = 3 * Transport::kVerificationDeadline;

std::function<void(pid_t)> beforeLivenessCheck;

}  // namespace

void testing::setBeforeLivenessCheck(std::function<void(pid_t)> hook) {
    beforeLivenessCheck = std::move(hook);
}

SenderImage executableOf(pid_t pid, int pidfd, uid_t uid) {
    if (pid <= 0) return {};
    Platform::Fd ownPidfd;
    if (pidfd < 0) {
        ownPidfd = Platform::Process::pidfdOf(pid);
        if (!ownPidfd) return {};
        pidfd = ownPidfd.get();
    }
    Platform::Fd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string dir = std::to_string(pid);
    Platform::Fd procDir(::openat(proc.get(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!procDir) return {};
    // The pidfd names this pid (a pidfd of another process, or a pid reused, does not).
    if (!Platform::Process::pidfdNames(proc.get(), pidfd, pid)) return {};

    if (Platform::numberAfter(Platform::readSmallFile(procDir.get(), "status"), "\nUid:", 1) !=
        std::uint64_t{uid})
        return {};
    if (!Platform::Process::inOwnUserNamespace(proc.get(), procDir.get())) return {};
    // Before the executable: should the process exec in between, the witness is of the image
    // that has gone and reads as ended, so nothing is trusted for the file opened next.
    Platform::Fd witness(::openat(procDir.get(), "maps", O_RDONLY | O_CLOEXEC));
    if (!witness) return {};
    Platform::Fd exe(::openat(procDir.get(), "exe", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!exe || ::fstat(exe.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const bool readable = (st.st_mode & S_IROTH) != 0 || (st.st_uid == uid && (st.st_mode & S_IRUSR) != 0);
    if (!readable) return {};
    if (beforeLivenessCheck) beforeLivenessCheck(pid);
    // Still alive after all of the above: the pid named the pidfd's process throughout.
    if (Platform::Process::ended(pidfd)) return {};
    return {std::move(exe), std::move(witness)};
}

CoreConnection::CoreConnection(Platform::Fd channel, uid_t uid, std::shared_ptr<BatchService> service,
                               Promote promote)
    : socket_(std::move(channel)), uid_(uid), service_(std::move(service)), promote_(std::move(promote)) {}

CoreConnection::CoreConnection(Platform::Fd channel, uid_t uid, std::shared_ptr<BatchService> service,
                               std::unique_ptr<Transport::ConnectionPlace> place)
    : socket_(std::move(channel)),
      uid_(uid),
      service_(std::move(service)),
      promote_([this] { return place_->promote(); }),
      place_(std::move(place)) {}

bool CoreConnection::awaitRecord(std::chrono::steady_clock::time_point verifyBy) const {
    for (;;) {
        int timeout = -1;
        if (place_ && !place_->verified()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(verifyBy - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeout = static_cast<int>(left.count());
        }
        pollfd p{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool CoreConnection::serve() {
    const auto verifyBy = std::chrono::steady_clock::now() + kCoreVerificationDeadline;
    for (;;) {
        if (!awaitRecord(verifyBy)) return true;
        // At most one descriptor: a sender's pidfd.
        Channel::Failure failure;
        std::optional<Channel::Received> received = channel_.receive(1, &failure);
        if (!received) return failure.closed;
        const Platform::Fd passed =
            received->descriptors.empty() ? Platform::Fd() : std::move(received->descriptors.front());
        std::optional<Wire::Request> request = Wire::decodeRequest(received->record);
        if (!request) return false;
        if (auto* run = std::get_if<Wire::Run>(&*request)) {
            // Counted, a connection runs batches only once its first request passed the gate,
            // and is not closed to make room while one runs; one closed already runs nothing.
            if (passed || (place_ && !place_->verified())) return false;
            if (place_ && !place_->beginRequest()) return true;
            const bool answered = this->run(*run);
            if (place_) place_->endRequest();
            if (!answered) return false;
        } else if (const auto* executable = std::get_if<Wire::Executable>(&*request)) {
            if (!openExecutable(executable->pid, passed)) return false;
        } else {
            if (passed || !channel_.send(Wire::encode(Wire::Event{Wire::Promoted{promote_ && promote_()}})))
                return false;
        }
    }
}

bool CoreConnection::run(const Wire::Run& run) {
    bool sent = false;
    auto reply = [&](bool success, std::optional<std::string> message, std::optional<std::size_t> failed) {
        // An outcome names at most two paths of a batch that came in one record: it fits one.
        constexpr std::size_t kMaxMessage = Wire::kMaxRecordBytes - 16;
        if (message && message->size() > kMaxMessage) message->resize(kMaxMessage);
        std::optional<std::uint32_t> index;
        if (failed) index = static_cast<std::uint32_t>(*failed);
        sent = channel_.send(Wire::encode(Wire::Event{Wire::Outcome{success, std::move(message), index}}));
    };
    BatchService::Operations operations;
    if (run.operations) operations = std::span<const HelperShared::PrivOp>(*run.operations);
    if (!run.progress) {
        // Without a stream the client hears the reply as before: no failed operation named.
        service_->run(
            operations,
            [&reply](bool success, std::optional<std::string> message, std::optional<std::size_t>) {
                reply(success, std::move(message), std::nullopt);
            },
            nullptr);
        return sent;
    }
    // A report the channel does not take at once is dropped, like a progress reply the client
    // does not read: the batch never waits for it.
    service_->run(operations, reply, [this](const HelperShared::KolvaneHelperProtocol::RunProgress& report) {
        (void)channel_.sendIfRoom(Wire::encode(Wire::Event{Wire::progressOf(report)}));
    });
    return sent;
}

bool CoreConnection::openExecutable(pid_t pid, const Platform::Fd& pidfd) {
    const SenderImage image = executableOf(pid, pidfd ? pidfd.get() : -1, uid_);
    const std::string record =
        Wire::encode(Wire::Event{Wire::ExecutableOpened{static_cast<bool>(image.executable)}});
    if (!image.executable) return channel_.send(record);
    const int fds[2] = {image.executable.get(), image.witness.get()};
    return channel_.send(record, fds);
}

}  // namespace Helper
