#include "core/Idle.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/MainLoop.h"

namespace Helper {

namespace {

// Main thread only.
std::optional<Idle::Clock::time_point> lastActivity;

// Batches that have begun executing, and whether the process has decided to end.
std::mutex batchMutex;
std::condition_variable neverSignalled;
std::size_t runningBatches = 0;  // guarded by batchMutex
std::size_t operationsLeft = 0;  // guarded by batchMutex: of all running batches
bool exiting = false;            // guarded by batchMutex

}  // namespace

void Idle::touch() {
    Platform::MainLoop::main().post([] { lastActivity = Clock::now(); });
}

Idle::Clock::time_point Idle::last() {
    if (!lastActivity) lastActivity = Clock::now();
    return *lastActivity;
}

Idle::Batch::Batch(Batch&& other) noexcept
    : active_(std::exchange(other.active_, false)), left_(std::exchange(other.left_, 0)) {}

Idle::Batch::~Batch() {
    if (!active_) return;
    std::lock_guard lock(batchMutex);
    --runningBatches;
    operationsLeft -= left_;
}

void Idle::Batch::setOperationsLeft(std::size_t left) {
    if (!active_) return;
    std::lock_guard lock(batchMutex);
    operationsLeft = operationsLeft - left_ + left;
    left_ = left;
}

Idle::Batch Idle::beginBatch(std::size_t operations) {
    std::unique_lock lock(batchMutex);
    // The process is ending: starting now could cut the batch in half, so this thread waits
    // for the end instead; its client sees the connection close without any change made.
    while (exiting) neverSignalled.wait(lock);
    ++runningBatches;
    operationsLeft += operations;
    return Batch(operations);
}

Idle::Running Idle::running() {
    std::lock_guard lock(batchMutex);
    return {runningBatches, operationsLeft};
}

bool Idle::beginExitIfNoBatch() {
    std::lock_guard lock(batchMutex);
    if (runningBatches != 0) return false;
    exiting = true;
    return true;
}

}  // namespace Helper
