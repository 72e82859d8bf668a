#include "core/Service.h"

#include <exception>
#include <variant>
#include <vector>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "HelperShared/PrivOp.h"
#include "Platform/FileOps.h"
#include "core/Idle.h"
#include "core/ProgressReporter.h"

namespace Helper {

using HelperShared::HelperPolicy;
using HelperShared::PrivOp;

namespace {

constexpr std::string_view kUnintelligible = "看不懂的请求";

}  // namespace

Service::Service(HelperPolicy policy, gid_t group) : policy_(std::move(policy)), group_(group) {}

void Service::run(Operations operations, Reply reply, ProgressReply progress) {
    Idle::touch();
    // Held until the reply is sent: the idle exit never cuts a begun batch or its answer.
    Idle::Batch active = Idle::beginBatch(operations ? operations->size() : 0);
    std::optional<Failure> failure;
    try {
        failure = runBatch(operations, std::move(progress), active);
    } catch (const std::exception& e) {
        failure = Failure{e.what(), std::nullopt};  // out of memory, say: still one answer
    }
    if (!failure) {
        reply(true, std::nullopt, std::nullopt);
        return;
    }
    reply(false, std::move(failure->message), failure->operation);
}

std::optional<Service::Failure> Service::runBatch(Operations operations, ProgressReply progress,
                                                  Idle::Batch& active) const {
    if (!operations || operations->empty() ||
        operations->size() > HelperShared::KolvaneHelperProtocol::kMaxOperations)
        return Failure{std::string(kUnintelligible), std::nullopt};
    const std::span<const PrivOp> ops = *operations;
    for (const PrivOp& op : ops) {
        if (std::optional<std::string> refusal = policy_.check(op))
            return Failure{std::move(*refusal), std::nullopt};
    }
    // Stopped before this returns, so no progress report follows the reply.
    ProgressReporter reporter(std::move(progress));
    for (std::size_t i = 0; i < ops.size(); ++i) {
        active.setOperationsLeft(ops.size() - i);
        try {
            execute(ops[i], reporter.begin(i, ops[i].kind().tag));
        } catch (const std::exception& e) {
            return Failure{e.what(), i};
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
