/*
 * Decides whether a caller may create the first administrator, and keeps the state that decision
 * needs. CommissioningState holds the one-time token with its age and counts failures per address;
 * fill copies the age and the count into a request context, which decideCommissioning judges as a
 * pure function along with the stored token. Three mappings turn the decision into a code, an HTTP
 * status and a message. Token and attempts have a mutex each, and the two are not held together.
 */
#include "security/auth/Commissioning.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "security/CryptoUtils.h"
#include "security/auth/AccountNames.h"
#include "security/auth/AuthManager.h"

namespace arvane::security::auth {

using std::chrono::nanoseconds;

namespace {

// Longer than the five-minute counting window: an entry may stay in memory after its failures have
// stopped counting.
constexpr auto kAttemptLifetime = std::chrono::seconds(600);
constexpr std::size_t kMaxAttemptEntries = 10000;
constexpr std::int64_t kTokenLifetimeSeconds = 86400;

}  // namespace

std::string commissioningDecisionCode(CommissioningDecision d) {
    switch (d) {
        case CommissioningDecision::Allowed: return "COMMISSIONING_ALLOWED";
        case CommissioningDecision::Closed: return "COMMISSIONING_CLOSED";
        case CommissioningDecision::TokenRequired: return "COMMISSIONING_TOKEN_REQUIRED";
        case CommissioningDecision::TokenUnavailable: return "COMMISSIONING_TOKEN_UNAVAILABLE";
        case CommissioningDecision::TokenExpired: return "COMMISSIONING_TOKEN_EXPIRED";
        case CommissioningDecision::TooManyAttempts: return "COMMISSIONING_TOO_MANY_ATTEMPTS";
        default: return "COMMISSIONING_TOKEN_INVALID";
    }
}

// A missing, expired or wrong token all give 401 through the default; the decision code tells them
// apart.
int commissioningDecisionStatus(CommissioningDecision d) {
    switch (d) {
        case CommissioningDecision::Allowed: return 200;
        case CommissioningDecision::Closed: return 409;
        case CommissioningDecision::TokenUnavailable: return 503;
        case CommissioningDecision::TooManyAttempts: return 429;
        default: return 401;
    }
}

std::string commissioningDecisionMessage(CommissioningDecision d) {
    switch (d) {
        case CommissioningDecision::Allowed: return "Commissioning permitted.";
        case CommissioningDecision::Closed:
            return "This Kordo has already been commissioned. Sign in instead; an administrator can create further "
                   "accounts.";
        case CommissioningDecision::TokenRequired:
            return "Commissioning from a remote address requires the one-time token from arvane_first_boot.txt in "
                   "Kordo's data directory.";
        case CommissioningDecision::TokenUnavailable:
            return "No commissioning token is available on this Kordo, so remote commissioning is refused. Commission "
                   "from Kordo host itself.";
        case CommissioningDecision::TokenExpired:
            return "The commissioning token has expired. Restart Kordo to generate a new one in arvane_first_boot.txt, "
                   "or commission from Kordo's own host, where no token is required.";
        case CommissioningDecision::TooManyAttempts:
            return "Too many failed commissioning attempts from this address. Try again in 5 minutes.";
        default: return "The commissioning token is not valid.";
    }
}

// The order of the tests is the policy. Closed wins even for a local caller, a direct local caller
// needs no token, and the failure limit comes before any look at the token, so a blocked address
// learns nothing about it.
CommissioningDecision decideCommissioning(bool closed, const CommissioningRequestContext& c,
                                          const std::string& storedToken) {
    if (closed) return CommissioningDecision::Closed;
    // A proxy on the same host makes a remote client appear to come from loopback, so a forwarded
    // request does not count as local.
    if (c.loopback && !c.forwarded) return CommissioningDecision::Allowed;
    // Four recent failures still let a request through; the fifth closes the door until the window
    // ends.
    if (c.recentFailures > 4) return CommissioningDecision::TooManyAttempts;
    if (storedToken.empty()) return CommissioningDecision::TokenUnavailable;
    if (c.suppliedToken.empty()) return CommissioningDecision::TokenRequired;
    // Ages are whole seconds: 86399 is still accepted and 86400 is expired.
    if (c.tokenAgeSeconds > kTokenLifetimeSeconds - 1) return CommissioningDecision::TokenExpired;
    // Compared in constant time, so the time taken does not show how much of a guess was right.
    return CryptoUtils::constantTimeEquals(c.suppliedToken, storedToken) ? CommissioningDecision::Allowed
                                                                        : CommissioningDecision::TokenInvalid;
}

// Returns 0 when both are acceptable, 5 for an empty or short password and 6 for one equal to the
// name; other codes come from validateAccountName, which is asked first. The length counts bytes,
// not characters, and an empty password fails even with a minimum of 0.
int checkFirstAdminCredentials(const std::string& username, const std::string& password,
                               std::size_t minPasswordLength) {
    if (const int code = validateAccountName(username); code != 0) return code;
    if (password.empty() || password.size() < minPasswordLength) return 5;
    if (password == username) return 6;
    return 0;
}

// An unreadable users file may also show no accounts, so a corrupt one keeps commissioning closed;
// otherwise damage to the file would offer the first-administrator step again. Without a manager
// it is closed too.
bool commissioningOpen(const AuthManager* auth) {
    return auth && auth->userCount() == 0 && !auth->usersFileCorrupt();
}

CommissioningState::CommissioningState(Clock clock) : clock_(std::move(clock)) {}

// An empty clock means the steady clock, which does not jump when the system time is set.
MonoTime CommissioningState::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// The caller must hold attemptMutex_. Stale entries go first; if too many are left, the quarter
// with the oldest last failure goes too. 10001 entries lose 2500 and leave 7501.
void CommissioningState::prune(MonoTime at) {
    for (auto it = attempts_.begin(); it != attempts_.end();)
        it = at - it->second.lastFailure > kAttemptLifetime ? attempts_.erase(it) : std::next(it);
    if (attempts_.size() <= kMaxAttemptEntries) return;
    std::vector<std::pair<MonoTime, std::string>> items;
    items.reserve(attempts_.size());
    for (const auto& [address, a] : attempts_) items.emplace_back(a.lastFailure, address);
    const std::size_t quarter = items.size() / 4;
    // Moves the oldest quarter to the front without sorting everything. The index cannot fall
    // below zero, because this point is reached only with more than 10000 entries.
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(quarter - 1), items.end());
    for (std::size_t i = 0; i < quarter; ++i) attempts_.erase(items[i].second);
}

// An empty token has the effect of clearToken. Setting a token starts its age from zero, even if
// the text is the same as before.
void CommissioningState::setToken(std::string token) {
    const MonoTime at = now();
    std::lock_guard lock(tokenMutex_);
    token_ = std::move(token);
    present_ = !token_.empty();
    if (present_) setAt_ = at;
}

void CommissioningState::clearToken() {
    std::lock_guard lock(tokenMutex_);
    token_.clear();
    present_ = false;
}

std::string CommissioningState::token() const {
    std::lock_guard lock(tokenMutex_);
    return token_;
}

void CommissioningState::recordFailure(const std::string& address) {
    const MonoTime at = now();
    std::lock_guard lock(attemptMutex_);
    prune(at);
    auto& entry = attempts_[address];
    // The window is fixed and starts at its first failure: failures at 0 s and 299 s count as two,
    // while one at 300 s starts again at one. The zero test catches an entry just created by the
    // lookup, whose window start means nothing yet.
    if (at - entry.windowStart > nanoseconds(299'999'999'999) || entry.failures == 0) {
        entry.windowStart = at;
        entry.failures = 1;
    } else {
        ++entry.failures;
    }
    entry.lastFailure = at;
}

// Leaves recentFailures untouched when the address has no current failures, so the caller must
// hand in a context that starts from zero. The token lock is released before the attempt lock is
// taken.
void CommissioningState::fill(CommissioningRequestContext& context, const std::string& address) {
    const MonoTime at = now();
    {
        std::lock_guard lock(tokenMutex_);
        // The cast drops fractions, so a token 86399.9 s old counts as 86399 and still passes.
        // Without a token the age is -1.
        context.tokenAgeSeconds =
            present_ ? std::chrono::duration_cast<std::chrono::seconds>(at - setAt_).count() : -1;
    }
    std::lock_guard lock(attemptMutex_);
    prune(at);
    if (const auto it = attempts_.find(address); it != attempts_.end()) {
        if (at - it->second.windowStart > nanoseconds(299'999'999'999)) attempts_.erase(it);
        else context.recentFailures = it->second.failures;
    }
}

// Counts what is held right now, which can include stale entries that the next prune will drop.
std::size_t CommissioningState::attemptEntries() const {
    std::lock_guard lock(attemptMutex_);
    return attempts_.size();
}

}  // namespace arvane::security::auth
