#include "core/ProgressReporter.h"

#include <algorithm>
#include <system_error>

namespace Helper {

namespace {

// A phase's name in the progress reply.
std::string_view phaseName(Platform::Progress::Phase phase) {
    switch (phase) {
        case Platform::Progress::Phase::Copying:
            return "copy";
        case Platform::Progress::Phase::WritingToDisk:
            return "sync";
        case Platform::Progress::Phase::RemovingSource:
            return "remove-source";
        case Platform::Progress::Phase::Unnamed:
            break;
    }
    return {};
}

}  // namespace

ProgressReporter::ProgressReporter(RunProgressReply report) : report_(std::move(report)) {
    if (!report_) return;
    try {
        thread_ = std::thread([this] { reportUntilStopped(); });
    } catch (const std::system_error&) {
        // Out of threads: the batch matters, its progress does not.
    }
}

ProgressReporter::~ProgressReporter() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    thread_.join();
}

Platform::Progress* ProgressReporter::begin(std::size_t index, std::string_view kind) {
    if (!thread_.joinable()) return nullptr;
    // Under the lock, so that a report never pairs one operation's index with another's counts.
    std::lock_guard lock(mutex_);
    begun_ = true;
    index_ = index;
    kind_ = kind;
    counters_.reset();
    return &counters_;
}

void ProgressReporter::reportUntilStopped() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now() + kQuietPeriod;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_.wait_until(lock, next, [this] { return stopping_; })) return;
        // A late wake-up (a loaded machine) does not bunch the reports that follow.
        next = std::max(next + kInterval, Clock::now() + kInterval / 2);
        if (!begun_) continue;
        HelperShared::KolvaneHelperProtocol::RunProgress progress;
        progress.index = index_;
        progress.kind = kind_;
        // The phase first: a step that begins with counts of its own sets them before naming
        // itself, so a report never pairs its name with the step before's counts.
        progress.phase = phaseName(counters_.phase.load(std::memory_order_acquire));
        progress.entriesDone = counters_.entriesDone.load(std::memory_order_relaxed);
        progress.entriesTotal = counters_.entriesTotal.load(std::memory_order_relaxed);
        progress.bytesDone = counters_.bytesDone.load(std::memory_order_relaxed);
        progress.bytesTotal = counters_.bytesTotal.load(std::memory_order_relaxed);
        // Not under the lock: the batch's next operation must not wait for the reader.
        lock.unlock();
        report_(progress);
        lock.lock();
    }
}

}  // namespace Helper
