/*
 * Counts running evaluations per connection and in total under one mutex. Each successful tryEnter
 * is settled by one leave, or by forget for all of a connection's slots.
 */
#include "websocket/EvaluationGate.h"

#include <algorithm>

namespace arvane::websocket {

bool EvaluationGate::tryEnter(const void* connection) {
    std::lock_guard lock(mutex_);
    if (count_ >= total_) return false;
    auto& mine = byConnection_[connection];
    if (mine >= perConnection_) {
        // The lookup above created this entry; with a limit of 0 it would otherwise remain without
        // holding a slot.
        if (mine == 0) byConnection_.erase(connection);
        return false;
    }
    ++mine;
    ++count_;
    return true;
}

void EvaluationGate::leave(const void* connection) {
    std::lock_guard lock(mutex_);
    const auto it = byConnection_.find(connection);
    if (it == byConnection_.end()) return;
    if (--it->second == 0) byConnection_.erase(it);
    if (count_ > 0) --count_;
}

void EvaluationGate::forget(const void* connection) {
    std::lock_guard lock(mutex_);
    const auto it = byConnection_.find(connection);
    if (it == byConnection_.end()) return;
    // The min keeps the unsigned total from wrapping below 0.
    count_ -= std::min(count_, it->second);
    byConnection_.erase(it);
}

std::size_t EvaluationGate::inFlight() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace arvane::websocket
