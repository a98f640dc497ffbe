#include "security/auth/LoginThrottle.h"

#include <algorithm>
#include <chrono>

#include "core/base/Ascii.h"

namespace arvane::security::auth {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr std::size_t kMaxTableEntries = 10000;
constexpr auto kPruneInterval = seconds(30);

std::int32_t ceilSeconds(nanoseconds d) {
    const auto whole = std::chrono::duration_cast<seconds>(d);
    auto s = whole.count();
    if (d > whole) ++s;
    return static_cast<std::int32_t>(std::min<std::int64_t>(s, INT32_MAX));
}

template <class Map, class TimeOf>
void dropOldestQuarter(Map& map, TimeOf timeOf) {
    using Item = std::pair<MonoTime, std::string>;
    std::vector<Item> items;
    items.reserve(map.size());
    for (const auto& [key, value] : map) items.emplace_back(timeOf(value), key);
    const std::size_t quarter = items.size() / 4;
    if (quarter == 0) return;
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(quarter - 1), items.end());
    for (std::size_t i = 0; i < quarter; ++i) map.erase(items[i].second);
}

}  // namespace

LoginThrottle::LoginThrottle(std::function<MonoTime()> steadyClock) : clock_(std::move(steadyClock)) {}

MonoTime LoginThrottle::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

void LoginThrottle::setPolicy(const LockoutPolicy& policy) {
    std::lock_guard lock(mutex_);
    policy_ = clampLockoutPolicy(policy);
}

LockoutPolicy LoginThrottle::policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

bool LoginThrottle::isThrottledLocked(const std::string& key, std::int32_t threshold, MonoTime now) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    const bool inWindow = now - it->second.windowStart < seconds(policy_.windowSeconds);
    if (it->second.inFlight == 0) return inWindow && it->second.failures >= threshold;
    return (inWindow ? it->second.failures : 0) + it->second.inFlight >= threshold;
}

std::int32_t LoginThrottle::retryAfterLocked(const std::string& key, MonoTime now) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return 1;
    const auto left = it->second.windowStart + seconds(policy_.windowSeconds) - now;
    if (left <= nanoseconds::zero()) return 1;
    return std::max<std::int32_t>(1, ceilSeconds(left));
}

std::int32_t LoginThrottle::progressiveDelayLocked(const std::string& accountKey, MonoTime now) const {
    if (policy_.delayCapSeconds <= 0) return 0;
    const auto it = entries_.find(accountKey);
    if (it == entries_.end() || it->second.failures <= 0) return 0;
    if (now - it->second.windowStart >= seconds(policy_.windowSeconds)) return 0;
    std::int64_t step = policy_.delayCapSeconds;
    if (it->second.failures <= 20) step = std::min<std::int64_t>(std::int64_t{1} << (it->second.failures - 1), step);
    const auto left = it->second.lastFailure + seconds(step) - now;
    if (left <= nanoseconds::zero()) return 0;
    return ceilSeconds(left);
}

void LoginThrottle::recordFailureLocked(const std::string& key, MonoTime now) {
    auto& e = entries_[key];
    if (e.failures != 0 && now - e.windowStart < seconds(policy_.windowSeconds)) {
        ++e.failures;
    } else {
        e.windowStart = now;
        e.failures = 1;
    }
    e.lastFailure = now;
}

void LoginThrottle::pruneLocked(MonoTime now) {
    if (entries_.size() <= kMaxTableEntries && pruned_ && now - lastPrune_ < kPruneInterval) return;
    pruned_ = true;
    lastPrune_ = now;
    const auto knownFor = std::chrono::hours(24) * std::max(1, policy_.knownAddressDays);
    for (auto it = knownPairs_.begin(); it != knownPairs_.end();)
        it = now - it->second >= knownFor ? knownPairs_.erase(it) : std::next(it);
    const auto stale = seconds(2LL * policy_.windowSeconds);
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.inFlight == 0 && now - it->second.lastFailure > stale ? entries_.erase(it) : std::next(it);
    if (entries_.size() > kMaxTableEntries)
        dropOldestQuarter(entries_, [](const Entry& e) { return e.lastFailure; });
}

bool LoginThrottle::isKnownPairLocked(const std::string& key, MonoTime now) const {
    if (policy_.knownAddressDays <= 0) return false;
    const auto it = knownPairs_.find(key);
    return it != knownPairs_.end() && now - it->second < std::chrono::hours(24) * policy_.knownAddressDays;
}

void LoginThrottle::rememberKnownPairLocked(const std::string& key, MonoTime now) {
    if (policy_.knownAddressDays <= 0) return;
    pruneLocked(now);
    if (knownPairs_.size() >= kMaxTableEntries && !knownPairs_.count(key))
        dropOldestQuarter(knownPairs_, [](MonoTime t) { return t; });
    knownPairs_[key] = now;
}

std::vector<std::string> LoginThrottle::passwordKeysLocked(const std::string& user, const std::string& address) const {
    std::vector<std::string> keys;
    if (policy_.mode == LockoutMode::Off) return keys;
    if (policy_.mode == LockoutMode::Pair || policy_.mode == LockoutMode::Account) keys.push_back("acct|" + user);
    if (policy_.mode == LockoutMode::Pair) keys.push_back("pair|" + user + "|" + address);
    if (!address.empty()) keys.push_back("addr|" + address);
    return keys;
}

void LoginThrottle::countPasswordFailureLocked(const std::string& user, const std::string& address, MonoTime now) {
    for (const auto& key : passwordKeysLocked(user, address)) recordFailureLocked(key, now);
}

void LoginThrottle::releaseInFlightLocked(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const auto it = entries_.find(key);
        if (it == entries_.end() || it->second.inFlight <= 0) continue;
        if (--it->second.inFlight == 0 && it->second.failures == 0) entries_.erase(it);
    }
}

LoginThrottle::PasswordAttempt LoginThrottle::admitPassword(const std::string& username, const std::string& address) {
    PasswordAttempt attempt;
    attempt.user = core::lowerAscii(username);
    attempt.address = address;
    const std::string accountKey = "acct|" + attempt.user;
    const std::string addressKey = "addr|" + address;
    const std::string pairKey = "pair|" + attempt.user + "|" + address;

    std::lock_guard lock(mutex_);
    const MonoTime t = now();
    std::int32_t r = 0;
    switch (policy_.mode) {
        case LockoutMode::Pair: {
            if (isThrottledLocked(pairKey, policy_.maxFailures, t)) r = retryAfterLocked(pairKey, t);
            const std::int32_t d = progressiveDelayLocked(accountKey, t);
            if (d > 0 && !address.empty()) {
                if (isKnownPairLocked(attempt.user + "|" + address, t)) attempt.keepAccountFailures = true;
                else r = std::max(r, d);
            } else if (d > 0) {
                r = std::max(r, d);
            }
            break;
        }
        case LockoutMode::Account:
            if (isThrottledLocked(accountKey, policy_.maxFailures, t)) r = retryAfterLocked(accountKey, t);
            break;
        case LockoutMode::Address:
        case LockoutMode::Off:
            break;
    }
    if (policy_.mode != LockoutMode::Off && !address.empty() && isThrottledLocked(addressKey, policy_.addressBudget, t))
        r = std::max(r, retryAfterLocked(addressKey, t));
    if (r > 0) {
        attempt.retryAfterSeconds = r;
        return attempt;
    }
    // Checked and counted in one step: the attempt holds its place in every
    // limit it could break until its outcome is known.
    attempt.reserved = passwordKeysLocked(attempt.user, address);
    for (const auto& key : attempt.reserved) ++entries_[key].inFlight;
    return attempt;
}

void LoginThrottle::passwordAccepted(const PasswordAttempt& attempt) {
    std::lock_guard lock(mutex_);
    releaseInFlightLocked(attempt.reserved);
    if (!attempt.keepAccountFailures) entries_.erase("acct|" + attempt.user);
    entries_.erase("pair|" + attempt.user + "|" + attempt.address);
    if (!attempt.address.empty()) rememberKnownPairLocked(attempt.user + "|" + attempt.address, now());
}

void LoginThrottle::passwordRefused(const PasswordAttempt& attempt) {
    std::lock_guard lock(mutex_);
    releaseInFlightLocked(attempt.reserved);
    if (policy_.mode == LockoutMode::Off) return;
    const MonoTime t = now();
    pruneLocked(t);
    countPasswordFailureLocked(attempt.user, attempt.address, t);
}

void LoginThrottle::abandon(const PasswordAttempt& attempt) {
    std::lock_guard lock(mutex_);
    releaseInFlightLocked(attempt.reserved);
}

std::int32_t LoginThrottle::mfaRetryAfterSeconds(const std::string& username, const std::string& address) {
    std::lock_guard lock(mutex_);
    const MonoTime t = now();
    const bool off = policy_.mode == LockoutMode::Off;
    const std::int32_t perAccount = off ? 10 : policy_.maxFailures;
    const std::int32_t perAddress = off ? 30 : policy_.addressBudget;
    const std::string accountKey = "mfa|acct|" + core::lowerAscii(username);
    const std::string addressKey = "mfa|addr|" + address;
    std::int32_t r = 0;
    if (isThrottledLocked(accountKey, perAccount, t)) r = retryAfterLocked(accountKey, t);
    if (!address.empty() && isThrottledLocked(addressKey, perAddress, t)) r = std::max(r, retryAfterLocked(addressKey, t));
    return r;
}

void LoginThrottle::recordMfaFailure(const std::string& username, const std::string& address) {
    std::lock_guard lock(mutex_);
    const MonoTime t = now();
    pruneLocked(t);
    const std::string user = core::lowerAscii(username);
    recordFailureLocked("mfa|acct|" + user, t);
    if (!address.empty()) recordFailureLocked("mfa|addr|" + address, t);
    countPasswordFailureLocked(user, address, t);
}

void LoginThrottle::clearMfaFailures(const std::string& username) {
    std::lock_guard lock(mutex_);
    entries_.erase("mfa|acct|" + core::lowerAscii(username));
}

bool LoginThrottle::isRateLimited(const std::string& key, std::int32_t threshold) {
    std::lock_guard lock(mutex_);
    return isThrottledLocked(key, threshold, now());
}

void LoginThrottle::recordRateLimitHit(const std::string& key) {
    std::lock_guard lock(mutex_);
    const MonoTime t = now();
    pruneLocked(t);
    recordFailureLocked(key, t);
}

void LoginThrottle::clearRateLimit(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

void LoginThrottle::rememberKnownAddress(const std::string& username, const std::string& address) {
    if (address.empty()) return;
    std::lock_guard lock(mutex_);
    rememberKnownPairLocked(core::lowerAscii(username) + "|" + address, now());
}

}  // namespace arvane::security::auth
