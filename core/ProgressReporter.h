// Reports the progress of one executing batch from a thread of its own, so that a slow
// reader of the reports never slows the batch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "HelperShared/KolvaneHelperProtocol.h"
#include "Platform/Progress.h"

namespace Helper {

class ProgressReporter {
public:
    using RunProgressReply = HelperShared::KolvaneHelperProtocol::RunProgressReply;

    // A batch that ends before this reports nothing.
    static constexpr std::chrono::milliseconds kQuietPeriod{200};
    // At most one report per interval.
    static constexpr std::chrono::milliseconds kInterval{100};

    // With an empty `report` (nobody listens) it does nothing and starts no thread; when no
    // thread can be started the batch runs without reports.
    explicit ProgressReporter(RunProgressReply report);
    // Stops the thread: `report` is not called after the destructor has returned.
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // The batch begins its operation `index` of kind `kind`. Returns the counters for the
    // file operation to keep up to date, or nullptr when nobody listens (so the operation
    // does no counting at all).
    Platform::Progress* begin(std::size_t index, std::string_view kind);

private:
    void reportUntilStopped();

    const RunProgressReply report_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    bool begun_ = false;
    std::size_t index_ = 0;
    std::string kind_;
    Platform::Progress counters_;
    std::thread thread_;
};

}  // namespace Helper
