#include "KolvaneClient/Client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "HelperShared/HelperIDs.h"
#include "Platform/Fd.h"
#include "Varlink/FrameReader.h"
#include "Varlink/Varlink.h"

namespace KolvaneClient {

namespace {

using HelperShared::HelperIDs;

// Bytes read from the socket per recv; replies are small, larger ones take several reads.
constexpr std::size_t kReadChunkBytes = 16 * 1024;

std::string describeErrno(int error) { return std::generic_category().message(error); }

// connect() interrupted by a signal goes on in the background; wait for its outcome.
int finishInterruptedConnect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

// JSON carries only Unicode text: a path in another encoding would arrive altered and name
// some other file.
void requireUtf8(const HelperShared::KolvaneHelperProtocol::Batch& batch) {
    for (const auto& operation : batch) {
        for (const std::string& element : operation) {
            if (!Varlink::isValidUtf8(element))
                throw ClientError("the batch holds a string that is not valid UTF-8");
        }
    }
}

// The Run call for `batch`, refused here when the helper would end the connection on it.
std::string runCall(const HelperShared::KolvaneHelperProtocol::Batch& batch, bool more) {
    requireUtf8(batch);
    std::size_t values = more ? 5 : 4;  // the call, its method, parameters, batch (and "more")
    for (const auto& operation : batch) values += 1 + operation.size();
    std::string call = Varlink::encodeRunCall(HelperIDs::machService, batch, more);
    if (values > Varlink::kMaxValues || call.size() > Varlink::kMaxMessageBytes) {
        throw ClientError("the batch is larger than the helper accepts (" + std::to_string(call.size()) +
                          " bytes, " + std::to_string(values) + " JSON values; at most " +
                          std::to_string(Varlink::kMaxMessageBytes) + " and " +
                          std::to_string(Varlink::kMaxValues) + ")");
    }
    return call;
}

// This program's own file, for the command that shows its signature.
std::string ownExecutable() {
    std::array<char, 4096> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

std::string refusal(const Varlink::ErrorReply& error) {
    // The helper answers so for a sender whose executable does not carry the maker's signature
    // (this library never sends a Run before its process is verified).
    if (error.error == "org.varlink.service.PermissionDenied") {
        return "the helper did not accept this program's code signature (" + error.error +
               "): it serves only programs signed with the maker's identity; see what this one carries "
               "with: kolvane-codesign display " +
               ownExecutable();
    }
    std::string text = "helper refused the request: " + error.error;
    if (!error.parametersJson.empty() && error.parametersJson != "{}") text += " " + error.parametersJson;
    return text;
}

// The batch's paths, each once, in order.
std::vector<std::string> pathsOf(const HelperShared::KolvaneHelperProtocol::Batch& batch) {
    std::vector<std::string> paths;
    for (const auto& operation : batch) {
        for (std::size_t i = 1; i < operation.size(); ++i) {
            if (std::find(paths.begin(), paths.end(), operation[i]) == paths.end())
                paths.push_back(operation[i]);
        }
    }
    return paths;
}

// What a user can do about a helper out of reach: the unit to look at and the package that
// brings it. Only for the socket the package installs; another path is the caller's own.
std::string unreachable(const std::string& socketPath, const std::string& what) {
    if (socketPath != Client::defaultSocketPath()) return what;
    return what + "; see: systemctl status " + std::string(HelperIDs::machService) +
           ".socket (the package " KOLVANE_PACKAGE_NAME " installs it)";
}

}  // namespace

struct Client::Impl {
    Platform::Fd fd;
    std::string socketPath;
    bool answered = false;  // whether the helper has answered anything on this connection
    // The process whose requests the helper has verified on this connection (0: none yet).
    pid_t verified = 0;
    Varlink::FrameReader reader;
    std::array<char, kReadChunkBytes> chunk;

    // Sends one request and returns the one reply that answers it.
    std::string call(const std::string& request) {
        if (!fd) throw ClientError("not connected to the helper");
        try {
            send(request);
            return receive();
        } catch (const ClientError&) {
            fd.reset();
            throw;
        }
    }

    // Sends a request whose replies answer() then reads.
    void post(const std::string& request) {
        if (!fd) throw ClientError("not connected to the helper");
        try {
            send(request);
        } catch (const ClientError&) {
            fd.reset();
            throw;
        }
    }

    // The next reply to the Run of `batch`, sent whole: once it is sent, a helper that goes
    // away leaves its outcome unknown.
    std::string answer(const HelperShared::KolvaneHelperProtocol::Batch& batch) {
        try {
            return next();
        } catch (const ClientError& error) {
            throw OutcomeUnknown(error.what(), pathsOf(batch));
        }
    }

    // The next reply of a call whose request call() sent.
    std::string next() {
        if (!fd) throw ClientError("not connected to the helper");
        try {
            return receive();
        } catch (const ClientError&) {
            fd.reset();
            throw;
        }
    }

    // Any error that the caller sees leaves the connection closed: a half-read reply
    // would otherwise be taken as the answer to the next call.
    [[noreturn]] void fail(const std::string& what) {
        fd.reset();
        throw ClientError(what);
    }

    void send(const std::string& request) {
        std::string frame = request;
        frame += '\0';
        std::size_t sent = 0;
        while (sent < frame.size()) {
            // MSG_NOSIGNAL: a helper that went away must be an error here, not SIGPIPE.
            const ssize_t n = ::send(fd.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE || errno == ECONNRESET) throw ClientError(closed());
                throw ClientError("cannot send to helper: " + describeErrno(errno));
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // A connection closed before any answer: systemd accepted it for a service that could not
    // start (masked, failed), or the helper turned it away (its limits on connections).
    std::string closed() const {
        if (answered) return "helper closed the connection";
        return unreachable(socketPath,
                           "helper closed the connection before answering: its service did not start "
                           "(masked or failed), or it turned this connection away (too many connections)");
    }

    std::string receive() {
        for (;;) {
            if (auto message = reader.next()) {
                answered = true;
                return std::move(*message);
            }
            const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ECONNRESET) throw ClientError(closed());
                throw ClientError("cannot read from helper: " + describeErrno(errno));
            }
            if (n == 0) throw ClientError(closed());
            if (!reader.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
                throw ClientError("helper sent a reply larger than " +
                                  std::to_string(Varlink::kMaxMessageBytes) + " bytes");
            }
        }
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::string Client::defaultSocketPath() { return "/run/" + std::string(HelperIDs::machService); }

Client Client::connect(const std::string& socketPath) {
    const std::string prefix = "cannot connect to helper at " + socketPath + ": ";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        throw ClientError(prefix + "not a usable socket path");
    }
    socketPath.copy(address.sun_path, socketPath.size());

    auto impl = std::make_unique<Impl>();
    impl->fd = Platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!impl->fd) throw ClientError(prefix + describeErrno(errno));
    impl->socketPath = socketPath;
    if (::connect(impl->fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        const int error = errno == EINTR ? finishInterruptedConnect(impl->fd.get()) : errno;
        if (error == ENOENT)
            throw ClientError(
                unreachable(socketPath, prefix + describeErrno(error) +
                                            ": the helper's socket is not there (its socket "
                                            "unit is stopped, or the helper is not installed)"));
        if (error == ECONNREFUSED)
            throw ClientError(unreachable(socketPath, prefix + describeErrno(error) +
                                                          ": nothing listens on the helper's socket (its "
                                                          "socket unit is stopped or failed)"));
        if (error != 0) throw ClientError(prefix + describeErrno(error));
    }

    // The kernel's record of who created the listening socket: a user who managed to put a
    // socket at this path cannot pass for the helper.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(impl->fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0) {
        throw ClientError(prefix + "cannot read the helper's credentials: " + describeErrno(errno));
    }
    if (peer.uid != 0) {
        throw ClientError("helper socket is not served by root (uid " + std::to_string(peer.uid) + ")");
    }
    return Client(std::move(impl));
}

RunResult Client::run(const HelperShared::KolvaneHelperProtocol::Batch& batch) {
    const std::string request = runCall(batch, false);
    handshake();
    impl_->post(request);
    const std::string reply = impl_->answer(batch);
    auto decoded = Varlink::decodeRunReply(reply);
    if (const auto* error = std::get_if<Varlink::ErrorReply>(&decoded)) impl_->fail(refusal(*error));
    if (const auto* fatal = std::get_if<Varlink::Fatal>(&decoded)) {
        impl_->fail("helper sent a malformed reply: " + fatal->reason);
    }
    auto& run = std::get<Varlink::RunReply>(decoded);
    return RunResult{run.success, std::move(run.message), std::nullopt};
}

RunResult Client::run(const HelperShared::KolvaneHelperProtocol::Batch& batch,
                      const std::function<void(const Progress&)>& progress) {
    const std::string request = runCall(batch, true);
    handshake();
    impl_->post(request);
    std::string reply = impl_->answer(batch);
    for (;;) {
        auto decoded = Varlink::decodeRunStream(reply);
        if (const auto* error = std::get_if<Varlink::ErrorReply>(&decoded)) impl_->fail(refusal(*error));
        if (const auto* fatal = std::get_if<Varlink::Fatal>(&decoded)) {
            impl_->fail("helper sent a malformed reply: " + fatal->reason);
        }
        if (auto* run = std::get_if<Varlink::RunReply>(&decoded)) {
            if (run->failed && *run->failed >= batch.size())
                impl_->fail("helper sent a malformed reply: it names an operation the batch does not hold");
            return RunResult{run->success, std::move(run->message), run->failed};
        }
        if (progress) {
            try {
                progress(std::get<Progress>(decoded));
            } catch (...) {
                // The rest of this call's replies would be taken for the next call's.
                impl_->fd.reset();
                throw;
            }
        }
        reply = impl_->answer(batch);
    }
}

void Client::handshake() {
    // The helper executes a Run only if it was sent after the helper had verified the sending
    // process, which an answered call proves; so every process asks for the version first.
    if (impl_->verified != ::getpid()) version();
}

std::string Client::version() {
    const std::string reply = impl_->call(Varlink::encodeVersionCall(HelperIDs::machService));
    auto decoded = Varlink::decodeVersionReply(reply);
    if (const auto* error = std::get_if<Varlink::ErrorReply>(&decoded)) impl_->fail(refusal(*error));
    if (const auto* fatal = std::get_if<Varlink::Fatal>(&decoded)) {
        impl_->fail("helper sent a malformed reply: " + fatal->reason);
    }
    impl_->verified = ::getpid();
    return std::move(std::get<Varlink::VersionReply>(decoded).version);
}

}  // namespace KolvaneClient
