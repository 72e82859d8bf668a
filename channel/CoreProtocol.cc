// The core's and the front's binary records (see CoreProtocol.h).
#include "channel/CoreProtocol.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace Helper::CoreProtocol {

using HelperShared::PrivOp;

namespace {

enum RequestType : std::uint8_t { kRun = 1, kExecutable = 2, kPromote = 3 };
enum EventType : std::uint8_t { kProgress = 1, kOutcome = 2, kExecutableOpened = 3, kPromoted = 4 };

class Writer {
public:
    template <typename T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void putBytes(std::string_view bytes) {
        put(static_cast<std::uint32_t>(bytes.size()));
        out_.append(bytes);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Every read fails once one has: the caller checks ok() and done() at the end.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    template <typename T>
    T get() {
        T value{};
        if (!ok_ || in_.size() < sizeof value) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, in_.data(), sizeof value);
        in_.remove_prefix(sizeof value);
        return value;
    }
    std::uint8_t flag() {
        const auto value = get<std::uint8_t>();
        if (value > 1) ok_ = false;
        return value;
    }
    std::string bytes() {
        const auto length = get<std::uint32_t>();
        if (!ok_ || in_.size() < length) {
            ok_ = false;
            return {};
        }
        std::string value(in_.substr(0, length));
        in_.remove_prefix(length);
        return value;
    }
    void fail() { ok_ = false; }
    // Every byte read, and nothing wrong.
    bool done() const { return ok_ && in_.empty(); }

private:
    std::string_view in_;
    bool ok_ = true;
};

std::optional<Run> readRun(Reader& in) {
    Run run;
    run.progress = in.flag() == 1;
    const auto count = in.get<std::uint32_t>();
    if (count > kMaxOperations) return std::nullopt;
    if (count == 0) return run;
    run.operations.emplace();
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto kind = in.get<std::uint8_t>();
        if (kind >= PrivOp::kinds.size()) return std::nullopt;
        // Any bytes: whether a path is acceptable is the policy's question, asked by the Service.
        std::vector<std::string> wire{std::string(PrivOp::kinds[kind].tag)};
        for (std::size_t p = 0; p < PrivOp::kinds[kind].paths; ++p) wire.push_back(in.bytes());
        std::optional<PrivOp> op = PrivOp::fromWire(wire);
        if (!op) return std::nullopt;
        run.operations->push_back(std::move(*op));
    }
    return run;
}

}  // namespace

Run runOf(const HelperShared::KolvaneHelperProtocol::Batch& batch, bool progress) {
    Run run{progress, std::nullopt};
    if (batch.empty() || batch.size() > kMaxOperations) return run;
    std::vector<PrivOp> operations;
    operations.reserve(batch.size());
    for (const std::vector<std::string>& wire : batch) {
        std::optional<PrivOp> op = PrivOp::fromWire(wire);
        if (!op) return run;
        operations.push_back(std::move(*op));
    }
    run.operations = std::move(operations);
    return run;
}

std::string encode(const Request& request) {
    Writer out;
    if (const auto* run = std::get_if<Run>(&request)) {
        out.put(kRun);
        out.put(static_cast<std::uint8_t>(run->progress));
        const std::size_t count = run->operations ? run->operations->size() : 0;
        out.put(static_cast<std::uint32_t>(count));
        for (std::size_t at = 0; at < count; ++at) {
            const PrivOp& op = (*run->operations)[at];
            out.put(static_cast<std::uint8_t>(&op.kind() - PrivOp::kinds.data()));
            const std::vector<std::string> wire = op.wire();
            for (std::size_t i = 1; i < wire.size(); ++i) out.putBytes(wire[i]);
        }
    } else if (const auto* executable = std::get_if<Executable>(&request)) {
        out.put(kExecutable);
        out.put(static_cast<std::int32_t>(executable->pid));
    } else {
        out.put(kPromote);
    }
    return out.take();
}

std::string encode(const Event& event) {
    Writer out;
    if (const auto* progress = std::get_if<Progress>(&event)) {
        out.put(kProgress);
        out.put(progress->index);
        for (const std::uint64_t count :
             {progress->entriesDone, progress->entriesTotal, progress->bytesDone, progress->bytesTotal})
            out.put(count);
        out.putBytes(progress->phase.substr(0, kMaxPhaseBytes));
    } else if (const auto* outcome = std::get_if<Outcome>(&event)) {
        out.put(kOutcome);
        out.put(static_cast<std::uint8_t>(outcome->success));
        out.put(static_cast<std::uint8_t>(outcome->message.has_value()));
        out.putBytes(outcome->message.value_or(""));
        out.put(static_cast<std::uint8_t>(outcome->failed.has_value()));
        out.put(outcome->failed.value_or(0));
    } else if (const auto* opened = std::get_if<ExecutableOpened>(&event)) {
        out.put(kExecutableOpened);
        out.put(static_cast<std::uint8_t>(opened->opened));
    } else {
        out.put(kPromoted);
        out.put(static_cast<std::uint8_t>(std::get<Promoted>(event).admitted));
    }
    return out.take();
}

std::optional<Request> decodeRequest(std::string_view record) {
    if (record.size() > kMaxRecordBytes) return std::nullopt;
    Reader in(record);
    std::optional<Request> request;
    switch (in.get<std::uint8_t>()) {
        case kRun:
            if (std::optional<Run> run = readRun(in)) request = std::move(*run);
            break;
        case kExecutable: {
            const auto pid = in.get<std::int32_t>();
            if (pid > 0) request = Executable{pid};
            break;
        }
        case kPromote:
            request = Promote{};
            break;
        default:
            break;
    }
    if (!request || !in.done()) return std::nullopt;
    return request;
}

std::optional<Event> decodeEvent(std::string_view record) {
    if (record.size() > kMaxRecordBytes) return std::nullopt;
    Reader in(record);
    std::optional<Event> event;
    switch (in.get<std::uint8_t>()) {
        case kProgress: {
            Progress progress;
            progress.index = in.get<std::uint32_t>();
            progress.entriesDone = in.get<std::uint64_t>();
            progress.entriesTotal = in.get<std::uint64_t>();
            progress.bytesDone = in.get<std::uint64_t>();
            progress.bytesTotal = in.get<std::uint64_t>();
            progress.phase = in.bytes();
            if (progress.phase.size() > kMaxPhaseBytes) in.fail();
            event = std::move(progress);
            break;
        }
        case kOutcome: {
            Outcome outcome;
            outcome.success = in.flag() == 1;
            const bool hasMessage = in.flag() == 1;
            std::string message = in.bytes();
            if (hasMessage)
                outcome.message = std::move(message);
            else if (!message.empty())
                in.fail();
            const bool hasFailed = in.flag() == 1;
            const auto failed = in.get<std::uint32_t>();
            if (hasFailed && !outcome.success && failed < kMaxOperations)
                outcome.failed = failed;
            else if (hasFailed || failed != 0)
                in.fail();
            event = std::move(outcome);
            break;
        }
        case kExecutableOpened:
            event = ExecutableOpened{in.flag() == 1};
            break;
        case kPromoted:
            event = Promoted{in.flag() == 1};
            break;
        default:
            break;
    }
    if (!event || !in.done()) return std::nullopt;
    return event;
}

Progress progressOf(const HelperShared::KolvaneHelperProtocol::RunProgress& progress) {
    Progress out;
    out.index = static_cast<std::uint32_t>(progress.index);
    out.entriesDone = progress.entriesDone;
    out.entriesTotal = progress.entriesTotal;
    out.bytesDone = progress.bytesDone;
    out.bytesTotal = progress.bytesTotal;
    out.phase = progress.phase.substr(0, kMaxPhaseBytes);
    return out;
}

std::optional<HelperShared::KolvaneHelperProtocol::RunProgress> runProgressOf(
    const Progress& progress, std::span<const HelperShared::PrivOp> operations) {
    if (progress.index >= operations.size()) return std::nullopt;
    HelperShared::KolvaneHelperProtocol::RunProgress out;
    out.index = progress.index;
    out.kind = std::string(operations[progress.index].kind().tag);
    out.entriesDone = progress.entriesDone;
    out.entriesTotal = progress.entriesTotal;
    out.bytesDone = progress.bytesDone;
    out.bytesTotal = progress.bytesTotal;
    out.phase = progress.phase;
    return out;
}

}  // namespace Helper::CoreProtocol
