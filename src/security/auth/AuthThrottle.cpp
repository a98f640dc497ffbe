// The sign-in checks of the manager: a password checked against the account
// inside the throttle's limits, the two-step code throttle and the generic
// rate limits, all kept by the login throttle. Nothing here sleeps: a refusal
// reports how long to wait.

#include <mutex>

#include <spdlog/spdlog.h>

#include "security/auth/AuthManager.h"

namespace arvane::security::auth {

namespace {

// Fixed text whose hash gives a check for an unknown account a full derivation.
constexpr std::string_view kTimingGuardText = "kordo-timing-guard: no account has this password";

// The pointer may refer to the argument's own buffer, so it is good only while that string lives;
// the callers use it within a single log call.
const char* addressText(const std::string& address) { return address.empty() ? "unknown address" : address.c_str(); }

}  // namespace

void AuthManager::setLockoutPolicy(const LockoutPolicy& policy) { throttle_.setPolicy(policy); }

LockoutPolicy AuthManager::lockoutPolicy() const { return throttle_.policy(); }

// The reference is read after the lock is released. That works because the string is not written
// again once it holds a hash.
const std::string& AuthManager::timingGuardHash() {
    static std::mutex mutex;
    static std::string hash;
    std::lock_guard lock(mutex);
    if (hash.empty()) hash = hashPassword(kTimingGuardText);  // a throw leaves it empty: retried next time
    return hash;
}

// Asks the throttle for admission, verifies, then reports the outcome back to it. `retryAfterOut`
// may be null and is written only when the answer is Throttled.
Outcome<VerifiedAccount, PasswordCheckError> AuthManager::checkPassword(const std::string& username,
                                                                        std::string_view password,
                                                                        const std::string& address,
                                                                        std::int32_t* retryAfterOut) {
    // An admitted attempt has to be settled: each path below ends in passwordAccepted,
    // passwordRefused or abandon. A new early return after the admission must do the same.
    const LoginThrottle::PasswordAttempt attempt = throttle_.admitPassword(username, address);
    if (attempt.retryAfterSeconds > 0) {
        spdlog::warn("[AuthManager] password check refused for '{}' from {} (too many recent failures)", username,
                     addressText(address));
        if (retryAfterOut) *retryAfterOut = attempt.retryAfterSeconds;
        return PasswordCheckError::Throttled;
    }

    std::optional<UserRecord> account;
    bool ok = false;
    try {
        account = users_.find(username);
        // Fetched whether or not the account exists, so the one-time cost of building the hash
        // does not fall on unknown names alone.
        const std::string& guard = timingGuardHash();
        // For an unknown name the password is still verified against the guard hash, so the reply
        // takes about as long as for a wrong password. The comma operator discards that result, so
        // even the guard text itself does not sign anyone in.
        ok = account ? verifyPassword(password, account->passwordHash) : (verifyPassword(password, guard), false);
    } catch (...) {
        // A failed lookup or derivation says nothing about the password, so the attempt is neither
        // accepted nor refused.
        throttle_.abandon(attempt);
        throw;
    }

    if (ok) {
        throttle_.passwordAccepted(attempt);
        // The hash that was just verified goes along, so that issueLocalToken can notice a
        // password change before the token is signed.
        return VerifiedAccount{username, account->role, account->passwordHash};
    }
    throttle_.passwordRefused(attempt);
    spdlog::warn("[AuthManager] {} for '{}'", account ? "incorrect password" : "login attempt for unknown user",
                 username);
    // The log tells an unknown user from a wrong password; the caller gets the same answer for
    // both.
    return PasswordCheckError::BadCredentials;
}

// An empty result means the code may be checked. This only asks; wrong codes are counted through
// recordMfaFailure.
std::optional<MfaError> AuthManager::checkMfaThrottle(const std::string& username, const std::string& address) {
    const std::int32_t r = throttle_.mfaRetryAfterSeconds(username, address);
    if (r == 0) return std::nullopt;
    spdlog::warn("[AuthManager] two-step code check refused for '{}' from {} (too many wrong codes)", username,
                 addressText(address));
    return MfaError{MfaErrorCode::Throttled, r, -1, username};
}

void AuthManager::recordMfaFailure(const std::string& username, const std::string& address) {
    throttle_.recordMfaFailure(username, address);
}

// Takes the name alone, while checking and recording also pass the address.
void AuthManager::clearMfaFailures(const std::string& username) { throttle_.clearMfaFailures(username); }

// The limit comes with the question and not with the hit, so one key can be tested against
// different thresholds. Callers must use the same key here and in recordRateLimitHit.
bool AuthManager::isRateLimited(const std::string& key, std::int32_t threshold) {
    return throttle_.isRateLimited(key, threshold);
}

void AuthManager::recordRateLimitHit(const std::string& key) { throttle_.recordRateLimitHit(key); }

void AuthManager::clearRateLimit(const std::string& key) { throttle_.clearRateLimit(key); }

void AuthManager::rememberKnownAddress(const std::string& username, const std::string& address) {
    throttle_.rememberKnownAddress(username, address);
}

}  // namespace arvane::security::auth
