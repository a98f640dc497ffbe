/*
 * Remembers keyed requests so that a retry gets the first reply instead of running twice. begin()
 * claims a key or reports its state, and the owner then calls complete() or forget(), usually
 * through an IdempotentAttempt. The map holds the entries and the deque their order of arrival,
 * both under one mutex.
 */
#include "services/IdempotencyStore.h"

#include <algorithm>

namespace arvane::services {

void IdempotencyStore::dropKeyLocked(const std::string& key) {
    entries_.erase(key);
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
}

int IdempotencyStore::begin(const std::string& key, IdempotentReply& reply, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
        // An unfinished entry does not expire by age; it waits for complete(), forget() or
        // eviction.
        if (!it->second.completed) return InProgress;
        if (now - it->second.time <= kWindow) {
            reply = it->second.reply;
            return Replay;
        }
        dropKeyLocked(key);
    }
    while (!order_.empty()) {
        const auto it = entries_.find(order_.front());
        if (it == entries_.end()) {
            order_.pop_front();
            continue;
        }
        // Stops at the first live entry once there is room. At 1024 entries the front one goes
        // even if live, leaving 1023 plus the new one.
        if (liveLocked(it->second, now) && entries_.size() < kCapacity) break;
        entries_.erase(it);
        order_.pop_front();
    }
    entries_[key] = Entry{false, IdempotentReply{}, now};
    order_.push_back(key);
    return New;
}

void IdempotencyStore::complete(const std::string& key, const IdempotentReply& reply, TimePoint now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    // The entry may have been evicted meanwhile; its reply is then dropped.
    if (it == entries_.end()) return;
    it->second.completed = true;
    it->second.reply = reply;
    // The replay window runs from completion, not from begin().
    it->second.time = now;
}

void IdempotencyStore::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    dropKeyLocked(key);
}

std::size_t IdempotencyStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void IdempotencyStore::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
}

std::string idempotencyStoreKey(std::string_view headerValue, std::string_view user, std::string_view path,
                                std::string_view valueText) {
    if (headerValue.empty() || headerValue.size() > 128) return {};
    std::string key;
    key.reserve(user.size() + path.size() + headerValue.size() + valueText.size() + 3);
    // With the value in the key, reusing a header value for a different write counts as a new
    // request.
    key.append(user).append("\n").append(path).append("\n").append(headerValue).append("\n").append(valueText);
    return key;
}

void IdempotentAttempt::complete(const IdempotentReply& reply, IdempotencyStore::TimePoint now) {
    if (done_) return;
    // Keeps the destructor's release() from forgetting the reply just stored.
    done_ = true;
    store_.complete(key_, reply, now);
}

void IdempotentAttempt::release() {
    if (done_) return;
    done_ = true;
    store_.forget(key_);
}

}  // namespace arvane::services
