// Client library for the companion application: calls the helper over its socket.
// A Client is used by one thread at a time; each call blocks until the helper answers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "KolvaneClient/ClientError.h"
#include "KolvaneClient/OutcomeUnknown.h"

namespace KolvaneClient {

struct RunResult {
    bool success = false;
    std::optional<std::string> message;  // set exactly when !success
    // For a batch that failed in execution, the index of the operation that failed: those
    // before it were done, those after it did not run. Only run() with a progress function
    // (an empty one will do) hears it; nullopt for a refusal, where nothing ran.
    std::optional<std::size_t> failed;
};

class Client {
public:
    // Connects to /run/<machService> (or `socketPath`) and checks that the server runs as root.
    static Client connect(const std::string& socketPath = defaultSocketPath());
    static std::string defaultSocketPath();

    // One call and its reply. Throw ClientError when the helper answers with a Varlink error,
    // sends something that is not a reply, or closes (the Client is then disconnected), and
    // run() before sending anything when a batch string is not valid UTF-8; run() throws
    // OutcomeUnknown when the helper closes after the batch was sent. The first run() of a
    // process on a connection calls version() first and waits for its answer: the helper
    // executes only batches sent after it has verified the sending process.
    //
    // A batch the helper has begun is never cut: a caller that stops waiting (an interrupt,
    // an exception from `progress`, the process ending) leaves it running to its end in the
    // helper, and its answer is lost. Tell the user so, and look at the batch's paths before
    // sending it again: a second move of the same bundle fails because the first succeeded.
    RunResult run(const HelperShared::KolvaneHelperProtocol::Batch& batch);
    // The same, and while the helper executes the batch, `progress` is called on this thread
    // with each of its progress reports (none for a batch done within about 200 ms, at most
    // about ten a second). An exception from `progress` leaves the Client disconnected and
    // goes on to the caller; the batch itself runs to its end in the helper.
    using Progress = HelperShared::KolvaneHelperProtocol::RunProgress;
    RunResult run(const HelperShared::KolvaneHelperProtocol::Batch& batch,
                  const std::function<void(const Progress&)>& progress);
    std::string version();

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    // Before this process's first Run: one answered call, so the helper has verified it.
    void handshake();
    std::unique_ptr<Impl> impl_;
};

}  // namespace KolvaneClient
