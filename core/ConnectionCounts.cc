// The connection budgets (see ConnectionCounts.h).
#include "core/ConnectionCounts.h"

#include <sys/socket.h>

#include <algorithm>
#include <iterator>

namespace Transport::detail {

std::size_t ConnectionCounts::Budget::of(uid_t uid) const {
    const auto mine = open.find(uid);
    return mine == open.end() ? 0 : mine->second;
}

bool ConnectionCounts::Budget::take(uid_t uid, const Limits& limits) {
    std::size_t& mine = open[uid];
    if (mine >= limits.perUser || total >= limits.total) {
        if (mine == 0) open.erase(uid);
        return false;
    }
    ++mine;
    ++total;
    return true;
}

void ConnectionCounts::Budget::give(uid_t uid) {
    if (--open[uid] == 0) open.erase(uid);
    --total;
}

std::optional<uid_t> ConnectionCounts::Budget::heaviest() const {
    const auto most = std::max_element(open.begin(), open.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == open.end()) return std::nullopt;
    return most->first;
}

ConnectionCounts::Slot::~Slot() {
    if (!counts_) return;
    std::lock_guard lock(counts_->mutex_);
    if (!place_->evicted) counts_->budgets_[verified_ ? 1 : 0].give(uid_);
    (verified_ ? counts_->admitted_ : counts_->unverified_).erase(place_);
}

bool ConnectionCounts::Slot::promote() {
    if (verified_) return true;
    ConnectionCounts& counts = *counts_;
    std::lock_guard lock(counts.mutex_);
    if (place_->evicted) return false;
    Budget& admitted = counts.budgets_[1];
    const Limits& limits = counts.limits_[1];
    const std::size_t mine = admitted.of(uid_);
    if (mine >= limits.perUser) return false;
    if (admitted.total >= limits.total && !counts.displaceAdmittedFor(uid_) &&
        (mine != 0 || admitted.total >= 2 * limits.total))
        return false;
    ++admitted.open[uid_];
    ++admitted.total;
    counts.budgets_[0].give(uid_);
    counts.admitted_.splice(counts.admitted_.end(), counts.unverified_, place_);
    verified_ = true;
    return true;
}

bool ConnectionCounts::Slot::beginRequest() {
    std::lock_guard lock(counts_->mutex_);
    if (place_->evicted) return false;
    place_->busy = true;
    return true;
}

void ConnectionCounts::Slot::endRequest() {
    std::lock_guard lock(counts_->mutex_);
    place_->busy = false;
    place_->quietSince = Clock::now();
}

std::optional<ConnectionCounts::Slot> ConnectionCounts::acquire(uid_t uid, int socket) {
    std::lock_guard lock(mutex_);
    Budget& budget = budgets_[0];
    if (budget.of(uid) >= limits_[0].perUser) return std::nullopt;
    if (budget.total >= limits_[0].total && !evictUnverifiedFor(uid)) return std::nullopt;
    if (!budget.take(uid, limits_[0])) return std::nullopt;
    unverified_.push_back(Place{uid, socket, false, false, Clock::now()});
    return Slot(shared_from_this(), uid, std::prev(unverified_.end()));
}

// Without this, as many accounts as the total allows, each holding its share of quiet
// connections (and opening a new one whenever one is closed at its deadline), would keep
// every other user out.
bool ConnectionCounts::evictUnverifiedFor(uid_t uid) {
    Budget& budget = budgets_[0];
    const std::optional<uid_t> heaviest = budget.heaviest();
    if (!heaviest || budget.of(*heaviest) < budget.of(uid) + 2) return false;
    for (Place& candidate : unverified_) {
        if (candidate.uid != *heaviest || candidate.evicted) continue;
        candidate.evicted = true;
        // Its thread sees the end of the stream and ends the connection.
        ::shutdown(candidate.socket, SHUT_RDWR);
        budget.give(candidate.uid);
        return true;
    }
    return false;
}

// Admitted connections have no deadline to pass, so without this eight accounts holding
// eight quiet connections each (a signed client stopped, or blocked writing its output)
// would keep everyone else out for as long as they liked.
bool ConnectionCounts::displaceAdmittedFor(uid_t uid) {
    Budget& budget = budgets_[1];
    const std::optional<uid_t> heaviest = budget.heaviest();
    if (!heaviest || budget.of(*heaviest) <= budget.of(uid)) return false;
    Place* quietest = nullptr;
    for (Place& candidate : admitted_) {
        if (candidate.uid != *heaviest || candidate.evicted || candidate.busy) continue;
        if (quietest == nullptr || candidate.quietSince < quietest->quietSince) quietest = &candidate;
    }
    if (quietest == nullptr) return false;
    quietest->evicted = true;
    ::shutdown(quietest->socket, SHUT_RDWR);
    budget.give(quietest->uid);
    return true;
}

std::size_t ConnectionCounts::open() const {
    std::lock_guard lock(mutex_);
    return budgets_[0].total + budgets_[1].total;
}

std::size_t ConnectionCounts::handling() const {
    std::lock_guard lock(mutex_);
    const auto busy = [](const Place& place) { return place.busy; };
    return static_cast<std::size_t>(std::count_if(unverified_.begin(), unverified_.end(), busy) +
                                    std::count_if(admitted_.begin(), admitted_.end(), busy));
}

}  // namespace Transport::detail
