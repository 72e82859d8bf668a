// A shared queue of jobs worked off by the calling thread and, once the work turns out to be
// large, by a few helper threads, drawn from a bound shared by all pools of the process and
// given back when other pools need their share. Jobs may add jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Platform::detail {

class WorkPool {
public:
    using Job = std::function<void()>;

    // `threads` counts the calling thread; helpers start once `unitsBeforeThreads` units of
    // work were reported through addUnits() and jobs are waiting.
    WorkPool(unsigned threads, std::size_t unitsBeforeThreads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Run by every helper thread once, before its first job (set before the first push).
    void onHelperStart(std::function<void()> setup) { helperStart_ = std::move(setup); }
    void push(Job job);
    // Jobs waiting to be started.
    std::size_t waiting();
    // Queued jobs hold descriptors: a walk that finds this many waiting does the work on its
    // own thread instead of queueing more, so a wide tree cannot exhaust descriptors.
    static constexpr std::size_t kMaxQueued = 256;
    void addUnits(std::size_t units);
    // Works until every job has run; rethrows the first exception a job threw, after which
    // the jobs not yet started were dropped.
    void run();

private:
    void work(bool helper);
    void startHelpersLocked();

    const unsigned threads_;
    const std::size_t unitsBeforeThreads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Last in, first out: a walk then goes depth first and holds few directories open.
    std::vector<Job> jobs_;
    std::size_t running_ = 0;
    std::size_t units_ = 0;
    std::atomic<bool> helpersStarted_{false};
    unsigned activeHelpers_ = 0;  // helpers not yet left, guarded
    std::exception_ptr failure_;
    std::vector<std::thread> helpers_;
    std::function<void()> helperStart_;
};

}  // namespace Platform::detail
