/*
 * Decides whether a write to a key may go ahead now: the key's token bucket is refilled for the
 * time passed, then one token is taken. Caps are looked up at each attempt, so a changed cap also
 * applies to buckets that already exist.
 */
#include "core/tags/WriteRateLimiter.h"

#include <algorithm>

namespace arvane::core {

void WriteRateLimiter::setDefault(double writesPerSec) {
    std::lock_guard lk(mutex_);
    defaultCap_ = writesPerSec;
}

void WriteRateLimiter::setOverride(const std::string& key, double writesPerSec) {
    std::lock_guard lk(mutex_);
    overrides_[key] = writesPerSec;
}

void WriteRateLimiter::clearOverrides() {
    std::lock_guard lk(mutex_);
    overrides_.clear();
}

// Call with mutex_ held; it is not recursive, so this must not lock it again.
double WriteRateLimiter::capFor(const std::string& key) const {
    const auto it = overrides_.find(key);
    return it != overrides_.end() ? it->second : defaultCap_;
}

void WriteRateLimiter::replaceOverrides(std::unordered_map<std::string, double> overrides) {
    std::lock_guard lk(mutex_);
    overrides_.swap(overrides);
}

bool WriteRateLimiter::tryAcquire(const std::string& key, std::int64_t nowSteadyNs) {
    std::lock_guard lk(mutex_);
    const double cap = capFor(key);
    // Zero, negative and NaN caps all mean no limit.
    if (!(cap > 0.0)) return true;
    // The bucket holds at least one whole token; otherwise a cap below one
    // write per second would refuse every write.
    const double capacity = std::max(cap, 1.0);
    Bucket& bucket = buckets_[key];
    if (!bucket.started) {
        bucket.started = true;
        bucket.lastRefill = nowSteadyNs;
        bucket.tokens = capacity;
    } else {
        const double elapsed = static_cast<double>(nowSteadyNs - bucket.lastRefill) / 1e9;
        if (elapsed > 0.0) {
            bucket.lastRefill = nowSteadyNs;
            // At a cap of 0.5, an empty bucket needs 2 seconds to regain one token.
            bucket.tokens = std::min(capacity, bucket.tokens + elapsed * cap);
        }
    }
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return true;
    }
    return false;
}

}  // namespace arvane::core
