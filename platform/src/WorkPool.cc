#include "WorkPool.h"

#include <algorithm>

#include "Platform/FileOps.h"

namespace Platform {

unsigned defaultThreads() {
    constexpr unsigned kMaxThreads = 8;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

namespace detail {

namespace {

// The helper threads of all pools of the process together: at most one per core (two on a
// one-core machine), shared evenly between the pools that are working. Each batch also has
// its own thread, which is never taken away, so a small batch is never starved by a large one.
struct Helpers {
    const unsigned capacity = std::max(2u, std::thread::hardware_concurrency());
    std::atomic<unsigned> running{0};
    std::atomic<unsigned> pools{0};

    unsigned share() const {
        return std::max(1u, capacity / std::max(1u, pools.load(std::memory_order_relaxed)));
    }
    bool acquire() {
        unsigned now = running.load(std::memory_order_relaxed);
        while (now < capacity) {
            if (running.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }
    void release() { running.fetch_sub(1, std::memory_order_acq_rel); }
};

Helpers& helpers() {
    static Helpers all;
    return all;
}

}  // namespace

WorkPool::WorkPool(unsigned threads, std::size_t unitsBeforeThreads)
    : threads_(threads == 0 ? defaultThreads() : threads), unitsBeforeThreads_(unitsBeforeThreads) {
    helpers().pools.fetch_add(1, std::memory_order_relaxed);
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        jobs_.clear();
    }
    changed_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    helpers().pools.fetch_sub(1, std::memory_order_relaxed);
}

void WorkPool::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) return;
        jobs_.push_back(std::move(job));
        if (units_ >= unitsBeforeThreads_) startHelpersLocked();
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
    if (units_ >= unitsBeforeThreads_) startHelpersLocked();
}

// Starts helpers while jobs wait for them, up to this pool's thread count and its share.
void WorkPool::startHelpersLocked() {
    helpersStarted_ = true;
    Helpers& all = helpers();
    while (activeHelpers_ + 1 < threads_ && activeHelpers_ < all.share() &&
           jobs_.size() > 1 + activeHelpers_ && all.acquire()) {
        try {
            helpers_.emplace_back([this] {
                if (helperStart_) helperStart_();
                work(true);
            });
            ++activeHelpers_;
        } catch (const std::system_error&) {
            all.release();
            break;  // fewer threads is slower, not wrong
        }
    }
}

void WorkPool::work(bool helper) {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !jobs_.empty() || running_ == 0; });
        // A helper beyond this pool's share (another pool began) leaves between two jobs.
        if (jobs_.empty() || (helper && activeHelpers_ > helpers().share())) break;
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
    if (helper) {
        --activeHelpers_;
        helpers().release();
        // Woken for a job that waits, this thread leaves it to the others: they are told, or
        // the job would wait for a wake-up that has gone with this thread.
        if (!jobs_.empty()) changed_.notify_all();
    }
}

void WorkPool::run() {
    work(false);
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        finished.swap(helpers_);
    }
    changed_.notify_all();
    for (std::thread& helper : finished) helper.join();
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace detail
}  // namespace Platform
