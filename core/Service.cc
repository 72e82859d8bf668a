#include "core/Service.h"

#include <exception>
#include <variant>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/PrivOp.h"
#include "Platform/FileOps.h"
#include "core/Idle.h"
#include "core/ProgressReporter.h"

namespace Helper {

using HelperShared::HelperPolicy;
using HelperShared::PrivOp;

namespace {

constexpr std::string_view kUnintelligible = "看不懂的请求";
// The outcome of a batch: nullopt for success, otherwise the reply's message.
using Failure = std::optional<std::string>;

}  // namespace

Service::Service(HelperPolicy policy, gid_t group) : policy_(std::move(policy)), group_(group) {}

void Service::version(VersionReply reply) { reply(std::string(HelperShared::HelperIDs::version)); }

void Service::run(Batch batch, RunReply reply) {
    runWithProgress(std::move(batch), std::move(reply), nullptr);
}

void Service::runWithProgress(Batch batch, RunReply reply, RunProgressReply progress) {
    Idle::touch();
    // Held until the reply is sent: the idle exit never cuts a begun batch or its answer.
    const Idle::Batch active = Idle::beginBatch();
    Failure failure;
    try {
        failure = runBatch(batch, std::move(progress));
    } catch (const std::exception& e) {
        failure = std::string(e.what());  // out of memory, say: still one answer
    }
    reply(!failure.has_value(), failure);
}

Failure Service::runBatch(const Batch& batch, RunProgressReply progress) const {
    if (batch.size() > kMaxOperations) return std::string(kUnintelligible);
    std::vector<PrivOp> ops;
    ops.reserve(batch.size());
    for (const std::vector<std::string>& wire : batch) {
        std::optional<PrivOp> op = PrivOp::fromWire(wire);
        if (!op) return std::string(kUnintelligible);
        ops.push_back(std::move(*op));
    }
    if (ops.empty()) return std::string(kUnintelligible);

    for (const PrivOp& op : ops) {
        if (Failure refusal = policy_.check(op)) return refusal;
    }
    // Stopped before this returns, so no progress report follows the reply.
    ProgressReporter reporter(std::move(progress));
    for (std::size_t i = 0; i < ops.size(); ++i) {
        try {
            execute(ops[i], reporter.begin(i, ops[i].kind().tag));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
    return std::nullopt;
}

Platform::Recheck Service::recheckFor(const PrivOp& op) const {
    // The policy asked again, now about what was opened: owners and links from fstat of the
    // pinned directories and items (the very ones the operation then acts on), existence
    // looked up inside the pinned directories.
    return [this, op](const Platform::PinnedParents& pinned) {
        HelperPolicy onDescriptors = policy_;
        onDescriptors.ownerOf = [&pinned](const std::string& path) { return pinned.ownerOf(path); };
        onDescriptors.isSymlinkAt = [&pinned](const std::string& path) { return pinned.isSymlink(path); };
        return onDescriptors.check(op, [&pinned](const std::string& path) { return pinned.exists(path); });
    };
}

void Service::execute(const PrivOp& op, Platform::Progress* counters) const {
    if (const auto* move = std::get_if<PrivOp::Move>(&op.value())) {
        // The user's own files may keep names outside a bundle that is copied for them.
        Platform::move(move->source, move->destination, recheckFor(op),
                       {.user = policy_.uid, .progress = counters});
    } else if (const auto* chown = std::get_if<PrivOp::Chown>(&op.value())) {
        chownTree(chown->path, counters);
    } else {
        Platform::touch(std::get<PrivOp::Touch>(op.value()).path, recheckFor(op));
    }
}

void Service::chownTree(const std::string& path, Platform::Progress* counters) const {
    const uid_t uid = policy_.uid;
    Platform::ChownOptions options;
    options.progress = counters;
    Platform::chownTree(path, uid, group_, recheckFor(PrivOp::chown(path)), options);
}

}  // namespace Helper
