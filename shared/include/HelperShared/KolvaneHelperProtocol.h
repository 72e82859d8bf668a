// The two calls a client can make on the helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace HelperShared {

class KolvaneHelperProtocol {
public:
    // A request batch: each inner list is one operation in wire form.
    using Batch = std::vector<std::vector<std::string>>;
    // The most operations one batch may hold; a longer batch is refused whole, before anything
    // runs.
    static constexpr std::size_t kMaxOperations = 1000;
    // Called exactly once: (true, nullopt) on success, (false, message) on failure.
    using RunReply = std::function<void(bool, std::optional<std::string>)>;
    // The last reply of a run with progress, called exactly once: the pair of RunReply, and for
    // a batch that failed in execution the index of the operation that failed (those before it
    // were done, those after it did not run); nullopt for success, a refusal or an undecodable
    // batch, where nothing ran.
    using RunLastReply = std::function<void(bool, std::optional<std::string>, std::optional<std::size_t>)>;
    // Called exactly once with the protocol version.
    using VersionReply = std::function<void(std::string)>;

    // The state of a batch while it executes: the operation in progress and its work so far.
    // Counts only grow while one operation runs; a total of 0 is not known.
    struct RunProgress {
        std::size_t index = 0;  // of the operation in the batch, from 0
        std::string kind;       // its tag: "move", "chown" or "touch"
        std::uint64_t entriesDone = 0;
        std::uint64_t entriesTotal = 0;
        std::uint64_t bytesDone = 0;
        std::uint64_t bytesTotal = 0;
        // The step it is in, where it names one: "copy", "sync" (the copy is being written to
        // disk) or "remove-source"; empty when none is named.
        std::string phase = {};
        bool operator==(const RunProgress&) const = default;
    };
    // Called from another thread while a batch executes, at most about ten times a second,
    // never within its first 200 ms and never once its reply has been called. Must return
    // quickly: the batch does not wait for whoever reads its progress.
    using RunProgressReply = std::function<void(const RunProgress&)>;

    virtual ~KolvaneHelperProtocol() = default;

    virtual void run(Batch batch, RunReply reply) = 0;
    virtual void version(VersionReply reply) = 0;
    // run() for a caller that asked to hear the batch's progress; an object that does not
    // report progress answers as run() does.
    virtual void runWithProgress(Batch batch, RunLastReply reply, RunProgressReply progress) {
        (void)progress;
        run(std::move(batch), [reply = std::move(reply)](bool success, std::optional<std::string> message) {
            reply(success, std::move(message), std::nullopt);
        });
    }
};

}  // namespace HelperShared
