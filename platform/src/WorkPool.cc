#include "WorkPool.h"

#include <algorithm>

#include "Platform/FileOps.h"

namespace Platform {

unsigned defaultThreads() {
    constexpr unsigned kMostThreads = 8;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
}

namespace detail {

WorkPool::WorkPool(unsigned threads, std::size_t unitsBeforeThreads)
    : threads_(threads == 0 ? defaultThreads() : threads), unitsBeforeThreads_(unitsBeforeThreads) {}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        jobs_.clear();
    }
    changed_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void WorkPool::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) return;
        jobs_.push_back(std::move(job));
        if (!helpersStarted_ && units_ >= unitsBeforeThreads_ && jobs_.size() > 1) startHelpersLocked();
    }
    changed_.notify_one();
}

std::size_t WorkPool::waiting() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void WorkPool::addUnits(std::size_t units) {
    if (helpersStarted_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    units_ += units;
    if (!helpersStarted_ && units_ >= unitsBeforeThreads_ && jobs_.size() > 1) startHelpersLocked();
}

void WorkPool::startHelpersLocked() {
    helpersStarted_ = true;
    for (unsigned i = 1; i < threads_; ++i) {
        try {
            helpers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads is slower, not wrong
        }
    }
}

void WorkPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !jobs_.empty() || running_ == 0; });
        if (jobs_.empty()) return;  // nothing queued and nothing running that could add more
        Job job = std::move(jobs_.back());
        jobs_.pop_back();
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            lock.lock();
            if (!failure_) failure_ = std::current_exception();
            jobs_.clear();
            lock.unlock();
        }
        job = nullptr;  // drop the job's descriptors outside the lock
        lock.lock();
        --running_;
        if (running_ == 0 && jobs_.empty()) changed_.notify_all();
    }
}

void WorkPool::run() {
    work();
    std::vector<std::thread> helpers;
    {
        std::lock_guard lock(mutex_);
        helpers.swap(helpers_);
    }
    changed_.notify_all();
    for (std::thread& helper : helpers) helper.join();
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace detail
}  // namespace Platform
