/*
 * Keeps the half-finished two-step sign-ins in two maps guarded by one mutex: challenges by an
 * opaque key and enrolments by user name. Adding to either map stamps the expiry from the steady
 * clock, so wall-clock changes do not move it, and expired entries are swept out on later calls,
 * with no timer. A challenge is consumed by taking it, while an enrolment can be read repeatedly
 * until it is ended.
 */
#include "security/auth/MfaPendingState.h"

#include <algorithm>

#include "security/auth/AuthManagerDetail.h"

namespace arvane::security::auth {

using namespace auth_detail;

MfaPendingState::MfaPendingState(std::function<MonoTime()> steadyClock) : clock_(std::move(steadyClock)) {}

MonoTime MfaPendingState::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// An entry whose expiry equals `at` is already over.
void MfaPendingState::pruneLocked(MonoTime at) {
    for (auto it = challenges_.begin(); it != challenges_.end();)
        it = it->second.expiresAt <= at ? challenges_.erase(it) : std::next(it);
    for (auto it = enrollments_.begin(); it != enrollments_.end();)
        it = it->second.expiresAt <= at ? enrollments_.erase(it) : std::next(it);
    while (challenges_.size() > kMaxChallenges - 1) {
        auto oldest = std::min_element(challenges_.begin(), challenges_.end(), [](const auto& a, const auto& b) {
            return a.second.expiresAt < b.second.expiresAt;
        });
        challenges_.erase(oldest);
    }
}

void MfaPendingState::addChallenge(const std::string& key, Challenge challenge) {
    std::lock_guard lock(mutex_);
    const MonoTime at = now();
    // Pruning first leaves at most kMaxChallenges - 1 entries, so the insertion below stays within
    // the cap.
    pruneLocked(at);
    challenge.expiresAt = at + kChallengeLifetime;
    challenges_[key] = std::move(challenge);
}

std::optional<MfaPendingState::Challenge> MfaPendingState::takeChallenge(const std::string& key) {
    std::lock_guard lock(mutex_);
    pruneLocked(now());
    const auto it = challenges_.find(key);
    if (it == challenges_.end()) return std::nullopt;
    Challenge challenge = std::move(it->second);
    challenges_.erase(it);
    return challenge;
}

void MfaPendingState::putBack(const std::string& key, Challenge challenge) {
    std::lock_guard lock(mutex_);
    challenges_[key] = std::move(challenge);
}

void MfaPendingState::startEnrollment(const std::string& username, Enrollment enrollment) {
    std::lock_guard lock(mutex_);
    const MonoTime at = now();
    pruneLocked(at);
    enrollment.expiresAt = at + kEnrollmentLifetime;
    // One enrolment per user name: a second start replaces the first secret and begins a new
    // lifetime.
    enrollments_[username] = std::move(enrollment);
}

std::optional<MfaPendingState::Enrollment> MfaPendingState::enrollment(const std::string& username) {
    std::lock_guard lock(mutex_);
    pruneLocked(now());
    const auto it = enrollments_.find(username);
    if (it == enrollments_.end()) return std::nullopt;
    // Returns a copy and leaves the entry in place, unlike takeChallenge().
    return it->second;
}

void MfaPendingState::endEnrollment(const std::string& username) {
    std::lock_guard lock(mutex_);
    enrollments_.erase(username);
}

void MfaPendingState::forget(const std::string& username) {
    std::lock_guard lock(mutex_);
    enrollments_.erase(username);
    // Challenges are not keyed by user name, so the account's own can only be found by a full
    // scan.
    for (auto it = challenges_.begin(); it != challenges_.end();)
        it = it->second.userName == username ? challenges_.erase(it) : std::next(it);
}

std::size_t MfaPendingState::challengeCount() const {
    std::lock_guard lock(mutex_);
    return challenges_.size();
}

}  // namespace arvane::security::auth
