// A walk of a tree by several threads, one directory per job: each directory is read by one
// thread, and a subdirectory it meets goes to whichever thread is free.
#pragma once

#include <cstddef>
#include <memory>

#include "DepthFirst.h"
#include "WorkPool.h"

namespace Platform::detail {

// The visitor is one for all threads (its calls must be safe from several at once), as for
// DepthFirst with an empty Extra; its enter() calls share() for each subdirectory it opens.
template <typename Visitor>
class ParallelWalk {
public:
    using Walk = DepthFirst<Visitor>;

    // `unitsBeforeThreads` as for WorkPool; `dirFlags` as for DepthFirst.
    ParallelWalk(Visitor& visitor, unsigned threads, std::size_t unitsBeforeThreads,
                 int dirFlags = kWalkDirFlags)
        : visitor_(visitor), dirFlags_(dirFlags), pool_(threads, unitsBeforeThreads) {}

    // Walks everything below `root`; rethrows what a visitor's call threw.
    void run(Fd root, const Attr& attr) {
        push(std::move(root), attr, 0);
        pool_.run();
    }

    // The open directory `dir`, `depth` levels below the root, met by a thread's walk: handed
    // to another thread (false), or set in `child` for this thread to descend into (true).
    bool share(Fd dir, const Attr& attr, std::size_t depth, typename Walk::Child& child) {
        if (pool_.waiting() < WorkPool::kMaxQueued) {
            push(std::move(dir), attr, depth);
            return false;
        }
        child.fd = std::move(dir);
        child.attr = attr;
        return true;
    }

    // Reports work done, so that helper threads start once there is enough of it.
    void addUnits(std::size_t units) { pool_.addUnits(units); }

private:
    struct Job {
        Fd dir;
        Attr attr;
        std::size_t depth;
    };

    void push(Fd dir, const Attr& attr, std::size_t depth) {
        auto job = std::make_shared<Job>(Job{std::move(dir), attr, depth});
        pool_.push([this, job] {
            Walk walk(visitor_, dirFlags_);
            walk.run(std::move(job->dir), job->attr, {}, job->depth);
        });
    }

    Visitor& visitor_;
    const int dirFlags_;
    WorkPool pool_;
};

}  // namespace Platform::detail
