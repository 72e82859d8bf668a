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

// Any bytes: whether a path is acceptable is the policy's question, asked by the Service.
std::optional<PrivOp> operationOf(std::uint8_t kind, std::vector<std::string> paths) {
    switch (kind) {
        case 0:
            return PrivOp::move(std::move(paths[0]), std::move(paths[1]));
        case 1:
            return PrivOp::chown(std::move(paths[0]));
        case 2:
            return PrivOp::touch(std::move(paths[0]));
        default:
            return std::nullopt;
    }
}

std::optional<Run> readRun(Reader& in) {
    Run run;
    run.progress = in.flag() == 1;
    const auto count = in.get<std::uint32_t>();
    if (count > kMaxOperations) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto kind = in.get<std::uint8_t>();
        if (kind >= PrivOp::kinds.size()) return std::nullopt;
        std::vector<std::string> paths;
        for (std::size_t p = 0; p < PrivOp::kinds[kind].paths; ++p) paths.push_back(in.bytes());
        std::optional<PrivOp> op = operationOf(kind, std::move(paths));
        if (!op) return std::nullopt;
        run.operations.push_back(std::move(*op));
    }
    return run;
}

}  // namespace

Run runOf(const HelperShared::KolvaneHelperProtocol::Batch& batch, bool progress) {
    Run run{progress, {}};
    if (batch.size() > kMaxOperations) return run;
    for (const std::vector<std::string>& wire : batch) {
        std::optional<PrivOp> op = PrivOp::fromWire(wire);
        if (!op) {
            run.operations.clear();
            return run;
        }
        run.operations.push_back(std::move(*op));
    }
    return run;
}

HelperShared::KolvaneHelperProtocol::Batch batchOf(const Run& run) {
    if (run.operations.empty()) return {{}};
    HelperShared::KolvaneHelperProtocol::Batch batch;
    batch.reserve(run.operations.size());
    for (const PrivOp& op : run.operations) batch.push_back(op.wire());
    return batch;
}

std::string encode(const Request& request) {
    Writer out;
    if (const auto* run = std::get_if<Run>(&request)) {
        out.put(kRun);
        out.put(static_cast<std::uint8_t>(run->progress));
        out.put(static_cast<std::uint32_t>(run->operations.size()));
        for (const PrivOp& op : run->operations) {
            out.put(static_cast<std::uint8_t>(op.value().index()));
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
        out.put(progress->kind);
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
            progress.kind = in.get<std::uint8_t>();
            if (progress.kind >= PrivOp::kinds.size()) in.fail();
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
    const PrivOp::Kind* kind = PrivOp::kindOf(progress.kind);
    out.kind = static_cast<std::uint8_t>(kind == nullptr ? 0 : kind - PrivOp::kinds.data());
    out.entriesDone = progress.entriesDone;
    out.entriesTotal = progress.entriesTotal;
    out.bytesDone = progress.bytesDone;
    out.bytesTotal = progress.bytesTotal;
    out.phase = progress.phase.substr(0, kMaxPhaseBytes);
    return out;
}

std::optional<HelperShared::KolvaneHelperProtocol::RunProgress> runProgressOf(const Progress& progress) {
    if (progress.kind >= PrivOp::kinds.size()) return std::nullopt;
    HelperShared::KolvaneHelperProtocol::RunProgress out;
    out.index = progress.index;
    out.kind = std::string(PrivOp::kinds[progress.kind].tag);
    out.entriesDone = progress.entriesDone;
    out.entriesTotal = progress.entriesTotal;
    out.bytesDone = progress.bytesDone;
    out.bytesTotal = progress.bytesTotal;
    out.phase = progress.phase;
    return out;
}

}  // namespace Helper::CoreProtocol
