// The connection budgets (see ConnectionCounts.h).
#include "ConnectionCounts.h"

#include <sys/socket.h>

#include <algorithm>
#include <iterator>

namespace Transport::detail {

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

ConnectionCounts::Slot::~Slot() {
    if (!counts_) return;
    std::lock_guard lock(counts_->mutex_);
    if (verified_) {
        counts_->budgets_[1].give(uid_);
        return;
    }
    if (!unverified_->evicted) counts_->budgets_[0].give(uid_);
    counts_->unverified_.erase(unverified_);
}

bool ConnectionCounts::Slot::promote() {
    if (verified_) return true;
    std::lock_guard lock(counts_->mutex_);
    if (unverified_->evicted || !counts_->budgets_[1].take(uid_, counts_->limits_[1])) return false;
    counts_->budgets_[0].give(uid_);
    counts_->unverified_.erase(unverified_);
    verified_ = true;
    return true;
}

std::optional<ConnectionCounts::Slot> ConnectionCounts::acquire(uid_t uid, int socket) {
    std::lock_guard lock(mutex_);
    Budget& budget = budgets_[0];
    const auto mine = budget.open.find(uid);
    if (mine != budget.open.end() && mine->second >= limits_[0].perUser) return std::nullopt;
    if (budget.total >= limits_[0].total && !evictFor(uid)) return std::nullopt;
    if (!budget.take(uid, limits_[0])) return std::nullopt;
    unverified_.push_back(Unverified{uid, socket});
    return Slot(shared_from_this(), uid, std::prev(unverified_.end()));
}

// Without this, as many accounts as the total allows, each holding its share of quiet
// connections (and opening a new one whenever one is closed at its deadline), would keep
// every other user out.
bool ConnectionCounts::evictFor(uid_t uid) {
    Budget& budget = budgets_[0];
    const auto heaviest = std::max_element(budget.open.begin(), budget.open.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto mine = budget.open.find(uid);
    const std::size_t held = mine == budget.open.end() ? 0 : mine->second;
    if (heaviest == budget.open.end() || heaviest->second < held + 2) return false;
    for (Unverified& candidate : unverified_) {
        if (candidate.uid != heaviest->first || candidate.evicted) continue;
        candidate.evicted = true;
        // Its thread sees the end of the stream and ends the connection.
        ::shutdown(candidate.socket, SHUT_RDWR);
        budget.give(candidate.uid);
        return true;
    }
    return false;
}

std::size_t ConnectionCounts::open() const {
    std::lock_guard lock(mutex_);
    return budgets_[0].total + budgets_[1].total;
}

}  // namespace Transport::detail
