// Sign-in throttling: the lockout policy, failure counters, known addresses,
// the two-step code throttle and the generic rate-limit helpers. Nothing here
// sleeps: a refusal reports how long to wait.

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "security/auth/AuthManager.h"
#include "security/auth/AuthManagerDetail.h"

namespace arvane::security::auth {

using namespace auth_detail;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr std::size_t kMaxTableEntries = 10000;
constexpr auto kPruneInterval = seconds(30);
// Fixed text whose hash gives a check for an unknown account a full derivation.
constexpr std::string_view kTimingGuardText = "kordo-timing-guard: no account has this password";

std::int32_t ceilSeconds(nanoseconds d) {
    const auto whole = std::chrono::duration_cast<seconds>(d);
    auto s = whole.count();
    if (d > whole) ++s;
    return static_cast<std::int32_t>(std::min<std::int64_t>(s, INT32_MAX));
}

const char* addressText(const std::string& address) { return address.empty() ? "unknown address" : address.c_str(); }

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

void AuthManager::setLockoutPolicy(const LockoutPolicy& policy) {
    std::lock_guard lock(throttleMutex_);
    policy_ = clampLockoutPolicy(policy);
}

LockoutPolicy AuthManager::lockoutPolicy() const {
    std::lock_guard lock(throttleMutex_);
    return policy_;
}

bool AuthManager::isThrottledLocked(const std::string& key, std::int32_t threshold, MonoTime now) const {
    const auto it = throttle_.find(key);
    if (it == throttle_.end()) return false;
    const bool inWindow = now - it->second.windowStart < seconds(policy_.windowSeconds);
    if (it->second.inFlight == 0) return inWindow && it->second.failures >= threshold;
    return (inWindow ? it->second.failures : 0) + it->second.inFlight >= threshold;
}

std::int32_t AuthManager::retryAfterSeconds(const std::string& key, MonoTime now) const {
    const auto it = throttle_.find(key);
    if (it == throttle_.end()) return 1;
    const auto left = it->second.windowStart + seconds(policy_.windowSeconds) - now;
    if (left <= nanoseconds::zero()) return 1;
    return std::max<std::int32_t>(1, ceilSeconds(left));
}

std::int32_t AuthManager::progressiveDelaySeconds(const std::string& accountKey, MonoTime now) const {
    if (policy_.delayCapSeconds <= 0) return 0;
    const auto it = throttle_.find(accountKey);
    if (it == throttle_.end() || it->second.failures <= 0) return 0;
    if (now - it->second.windowStart >= seconds(policy_.windowSeconds)) return 0;
    std::int64_t step = policy_.delayCapSeconds;
    if (it->second.failures <= 20) step = std::min<std::int64_t>(std::int64_t{1} << (it->second.failures - 1), step);
    const auto left = it->second.lastFailure + seconds(step) - now;
    if (left <= nanoseconds::zero()) return 0;
    return ceilSeconds(left);
}

void AuthManager::recordFailureLocked(const std::string& key, MonoTime now) {
    auto& e = throttle_[key];
    if (e.failures != 0 && now - e.windowStart < seconds(policy_.windowSeconds)) {
        ++e.failures;
    } else {
        e.windowStart = now;
        e.failures = 1;
    }
    e.lastFailure = now;
}

void AuthManager::pruneThrottleTables(MonoTime now) {
    if (throttle_.size() <= kMaxTableEntries && pruned_ && now - lastPrune_ < kPruneInterval) return;
    pruned_ = true;
    lastPrune_ = now;
    const auto knownFor = std::chrono::hours(24) * std::max(1, policy_.knownAddressDays);
    for (auto it = knownPairs_.begin(); it != knownPairs_.end();)
        it = now - it->second >= knownFor ? knownPairs_.erase(it) : std::next(it);
    const auto stale = seconds(2LL * policy_.windowSeconds);
    for (auto it = throttle_.begin(); it != throttle_.end();)
        it = it->second.inFlight == 0 && now - it->second.lastFailure > stale ? throttle_.erase(it) : std::next(it);
    if (throttle_.size() > kMaxTableEntries)
        dropOldestQuarter(throttle_, [](const ThrottleEntry& e) { return e.lastFailure; });
}

bool AuthManager::isKnownPair(const std::string& key, MonoTime now) const {
    if (policy_.knownAddressDays <= 0) return false;
    const auto it = knownPairs_.find(key);
    return it != knownPairs_.end() && now - it->second < std::chrono::hours(24) * policy_.knownAddressDays;
}

void AuthManager::rememberKnownPairLocked(const std::string& key, MonoTime now) {
    if (policy_.knownAddressDays <= 0) return;
    pruneThrottleTables(now);
    if (knownPairs_.size() >= kMaxTableEntries && !knownPairs_.count(key))
        dropOldestQuarter(knownPairs_, [](MonoTime t) { return t; });
    knownPairs_[key] = now;
}

std::vector<std::string> AuthManager::passwordKeysLocked(const std::string& user, const std::string& address) const {
    std::vector<std::string> keys;
    if (policy_.mode == LockoutMode::Off) return keys;
    if (policy_.mode == LockoutMode::Pair || policy_.mode == LockoutMode::Account) keys.push_back("acct|" + user);
    if (policy_.mode == LockoutMode::Pair) keys.push_back("pair|" + user + "|" + address);
    if (!address.empty()) keys.push_back("addr|" + address);
    return keys;
}

void AuthManager::countPasswordFailureLocked(const std::string& user, const std::string& address, MonoTime now) {
    for (const auto& key : passwordKeysLocked(user, address)) recordFailureLocked(key, now);
}

void AuthManager::releaseInFlightLocked(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const auto it = throttle_.find(key);
        if (it == throttle_.end() || it->second.inFlight <= 0) continue;
        if (--it->second.inFlight == 0 && it->second.failures == 0) throttle_.erase(it);
    }
}

const std::string& AuthManager::timingGuardHash() {
    static std::mutex mutex;
    static std::string hash;
    std::lock_guard lock(mutex);
    if (hash.empty()) hash = hashPassword(kTimingGuardText);  // a throw leaves it empty: retried next time
    return hash;
}

Outcome<VerifiedAccount, PasswordCheckError> AuthManager::checkPassword(const std::string& username,
                                                                        std::string_view password,
                                                                        const std::string& address,
                                                                        std::int32_t* retryAfterOut) {
    const std::string user = core::lowerAscii(username);
    const std::string accountKey = "acct|" + user;
    const std::string addressKey = "addr|" + address;
    const std::string pairKey = "pair|" + user + "|" + address;
    const std::string knownKey = user + "|" + address;

    bool keepAccountFailures = false;
    std::vector<std::string> reserved;
    {
        std::lock_guard lock(throttleMutex_);
        const MonoTime now = steadyNow();
        std::int32_t r = 0;
        switch (policy_.mode) {
            case LockoutMode::Pair: {
                if (isThrottledLocked(pairKey, policy_.maxFailures, now)) r = retryAfterSeconds(pairKey, now);
                const std::int32_t d = progressiveDelaySeconds(accountKey, now);
                if (d > 0 && !address.empty()) {
                    if (isKnownPair(knownKey, now)) keepAccountFailures = true;
                    else r = std::max(r, d);
                } else if (d > 0) {
                    r = std::max(r, d);
                }
                break;
            }
            case LockoutMode::Account:
                if (isThrottledLocked(accountKey, policy_.maxFailures, now)) r = retryAfterSeconds(accountKey, now);
                break;
            case LockoutMode::Address:
            case LockoutMode::Off:
                break;
        }
        if (policy_.mode != LockoutMode::Off && !address.empty() &&
            isThrottledLocked(addressKey, policy_.addressBudget, now))
            r = std::max(r, retryAfterSeconds(addressKey, now));
        if (r > 0) {
            spdlog::warn("[AuthManager] password check refused for '{}' from {} (too many recent failures)", username,
                         addressText(address));
            if (retryAfterOut) *retryAfterOut = r;
            return PasswordCheckError::Throttled;
        }
        // Checked and counted in one step: the attempt holds its place in
        // every limit it could break until its outcome is known.
        reserved = passwordKeysLocked(user, address);
        for (const auto& key : reserved) ++throttle_[key].inFlight;
    }

    std::optional<UserRecord> account;
    bool ok = false;
    try {
        {
            std::shared_lock lock(usersMutex_);
            if (const auto it = users_.find(username); it != users_.end()) account = it->second;
        }
        const std::string& guard = timingGuardHash();
        ok = account ? verifyPassword(password, account->passwordHash) : (verifyPassword(password, guard), false);
    } catch (...) {
        std::lock_guard lock(throttleMutex_);
        releaseInFlightLocked(reserved);
        throw;
    }

    std::lock_guard lock(throttleMutex_);
    releaseInFlightLocked(reserved);
    const MonoTime now = steadyNow();
    if (ok) {
        if (!keepAccountFailures) throttle_.erase(accountKey);
        throttle_.erase(pairKey);
        if (!address.empty()) rememberKnownPairLocked(knownKey, now);
        return VerifiedAccount{username, account->role, account->passwordHash};
    }
    if (policy_.mode != LockoutMode::Off) {
        pruneThrottleTables(now);
        countPasswordFailureLocked(user, address, now);
    }
    spdlog::warn("[AuthManager] {} for '{}'", account ? "incorrect password" : "login attempt for unknown user",
                 username);
    return PasswordCheckError::BadCredentials;
}

std::optional<MfaError> AuthManager::checkMfaThrottle(const std::string& username, const std::string& address) {
    std::lock_guard lock(throttleMutex_);
    const MonoTime now = steadyNow();
    const bool off = policy_.mode == LockoutMode::Off;
    const std::int32_t perAccount = off ? 10 : policy_.maxFailures;
    const std::int32_t perAddress = off ? 30 : policy_.addressBudget;
    const std::string accountKey = "mfa|acct|" + core::lowerAscii(username);
    const std::string addressKey = "mfa|addr|" + address;
    std::int32_t r = 0;
    if (isThrottledLocked(accountKey, perAccount, now)) r = retryAfterSeconds(accountKey, now);
    if (!address.empty() && isThrottledLocked(addressKey, perAddress, now))
        r = std::max(r, retryAfterSeconds(addressKey, now));
    if (r == 0) return std::nullopt;
    spdlog::warn("[AuthManager] two-step code check refused for '{}' from {} (too many wrong codes)", username,
                 addressText(address));
    return MfaError{MfaErrorCode::Throttled, r, -1, username};
}

void AuthManager::recordMfaFailure(const std::string& username, const std::string& address) {
    std::lock_guard lock(throttleMutex_);
    const MonoTime now = steadyNow();
    pruneThrottleTables(now);
    const std::string user = core::lowerAscii(username);
    recordFailureLocked("mfa|acct|" + user, now);
    if (!address.empty()) recordFailureLocked("mfa|addr|" + address, now);
    countPasswordFailureLocked(user, address, now);
}

void AuthManager::clearMfaFailures(const std::string& username) {
    std::lock_guard lock(throttleMutex_);
    throttle_.erase("mfa|acct|" + core::lowerAscii(username));
}

bool AuthManager::isRateLimited(const std::string& key, std::int32_t threshold) {
    std::lock_guard lock(throttleMutex_);
    return isThrottledLocked(key, threshold, steadyNow());
}

void AuthManager::recordRateLimitHit(const std::string& key) {
    std::lock_guard lock(throttleMutex_);
    const MonoTime now = steadyNow();
    pruneThrottleTables(now);
    recordFailureLocked(key, now);
}

void AuthManager::clearRateLimit(const std::string& key) {
    std::lock_guard lock(throttleMutex_);
    throttle_.erase(key);
}

void AuthManager::rememberKnownAddress(const std::string& username, const std::string& address) {
    if (address.empty()) return;
    std::lock_guard lock(throttleMutex_);
    rememberKnownPairLocked(core::lowerAscii(username) + "|" + address, steadyNow());
}

}  // namespace arvane::security::auth
