#pragma once

// Sign-in throttling: the lockout policy, failure counters per account, pair
// and address, known (account, address) pairs, the two-step code throttle and
// the generic rate limits. Nothing here sleeps: a refusal says how long to
// wait. Safe to call from any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "security/auth/AuthTypes.h"
#include "security/auth/LockoutPolicy.h"

namespace arvane::security::auth {

class LoginThrottle final {
public:
    // An empty clock means the real steady clock.
    explicit LoginThrottle(std::function<MonoTime()> steadyClock = {});
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    void setPolicy(const LockoutPolicy& policy);
    LockoutPolicy policy() const;

    // One password check's place in every limit it could break, held from
    // admission until its outcome is known, so that many threads checking at
    // the same moment cannot each get one more guess.
    struct PasswordAttempt {
        std::string user;     // lower-case account name
        std::string address;  // the client's address; empty when unknown
        std::int32_t retryAfterSeconds = 0;  // above 0: refused, try again then
        bool keepAccountFailures = false;    // a known pair passes the account's delay
        std::vector<std::string> reserved;
    };
    PasswordAttempt admitPassword(const std::string& username, const std::string& address);
    // Exactly one of these ends an admitted attempt.
    void passwordAccepted(const PasswordAttempt& attempt);
    void passwordRefused(const PasswordAttempt& attempt);
    void abandon(const PasswordAttempt& attempt);

    // Above 0: two-step codes are refused for this long.
    std::int32_t mfaRetryAfterSeconds(const std::string& username, const std::string& address);
    void recordMfaFailure(const std::string& username, const std::string& address);
    void clearMfaFailures(const std::string& username);

    bool isRateLimited(const std::string& key, std::int32_t threshold);
    void recordRateLimitHit(const std::string& key);
    void clearRateLimit(const std::string& key);
    void rememberKnownAddress(const std::string& username, const std::string& address);

private:
    struct Entry {
        std::int32_t failures = 0;
        MonoTime windowStart{};
        MonoTime lastFailure{};
        std::int32_t inFlight = 0;  // admitted password checks not yet decided
    };

    MonoTime now() const;
    // The caller holds mutex_ for all of these.
    bool isThrottledLocked(const std::string& key, std::int32_t threshold, MonoTime now) const;
    std::int32_t retryAfterLocked(const std::string& key, MonoTime now) const;
    std::int32_t progressiveDelayLocked(const std::string& accountKey, MonoTime now) const;
    void recordFailureLocked(const std::string& key, MonoTime now);
    void pruneLocked(MonoTime now);
    bool isKnownPairLocked(const std::string& key, MonoTime now) const;
    void rememberKnownPairLocked(const std::string& key, MonoTime now);
    std::vector<std::string> passwordKeysLocked(const std::string& user, const std::string& address) const;
    void countPasswordFailureLocked(const std::string& user, const std::string& address, MonoTime now);
    void releaseInFlightLocked(const std::vector<std::string>& keys);

    const std::function<MonoTime()> clock_;
    mutable std::mutex mutex_;
    LockoutPolicy policy_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, MonoTime> knownPairs_;
    MonoTime lastPrune_{};
    bool pruned_ = false;
};

}  // namespace arvane::security::auth
