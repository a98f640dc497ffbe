#include "security/auth/Commissioning.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "security/CryptoUtils.h"
#include "security/auth/AccountNames.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {

using std::chrono::nanoseconds;

namespace {

constexpr auto kFailureWindow = std::chrono::seconds(300);
constexpr auto kAttemptLifetime = std::chrono::seconds(600);
constexpr std::size_t kMaxAttemptEntries = 10000;
constexpr std::int64_t kTokenLifetimeSeconds = 86400;

struct CommissioningAttempt {
    std::int32_t failures = 0;
    MonoTime windowStart{};
    MonoTime lastFailure{};
};

struct ProcessState {
    std::mutex clockMutex;
    std::function<MonoTime()> clock;

    std::mutex tokenMutex;
    std::string token;
    bool present = false;
    MonoTime setAt{};

    std::mutex attemptMutex;
    std::unordered_map<std::string, CommissioningAttempt> attempts;
};

ProcessState& state() {
    static ProcessState s;
    return s;
}

MonoTime now() {
    auto& s = state();
    std::lock_guard lock(s.clockMutex);
    return s.clock ? s.clock() : std::chrono::steady_clock::now();
}

void pruneCommissioningAttempts(MonoTime at) {
    auto& table = state().attempts;
    for (auto it = table.begin(); it != table.end();)
        it = at - it->second.lastFailure > kAttemptLifetime ? table.erase(it) : std::next(it);
    if (table.size() <= kMaxAttemptEntries) return;
    std::vector<std::pair<MonoTime, std::string>> items;
    items.reserve(table.size());
    for (const auto& [address, a] : table) items.emplace_back(a.lastFailure, address);
    const std::size_t quarter = items.size() / 4;
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(quarter - 1), items.end());
    for (std::size_t i = 0; i < quarter; ++i) table.erase(items[i].second);
}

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

CommissioningDecision decideCommissioning(bool closed, const CommissioningRequestContext& c,
                                          const std::string& storedToken) {
    if (closed) return CommissioningDecision::Closed;
    if (c.loopback && !c.forwarded) return CommissioningDecision::Allowed;
    if (c.recentFailures > 4) return CommissioningDecision::TooManyAttempts;
    if (storedToken.empty()) return CommissioningDecision::TokenUnavailable;
    if (c.suppliedToken.empty()) return CommissioningDecision::TokenRequired;
    if (c.tokenAgeSeconds > kTokenLifetimeSeconds - 1) return CommissioningDecision::TokenExpired;
    return CryptoUtils::constantTimeEquals(c.suppliedToken, storedToken) ? CommissioningDecision::Allowed
                                                                        : CommissioningDecision::TokenInvalid;
}

int checkFirstAdminCredentials(const std::string& username, const std::string& password,
                               std::size_t minPasswordLength) {
    if (const int code = validateAccountName(username); code != 0) return code;
    if (password.empty() || password.size() < minPasswordLength) return 5;
    if (password == username) return 6;
    return 0;
}

bool commissioningOpen(const AuthManager* auth) {
    return auth && auth->userCount() == 0 && !auth->usersFileCorrupt();
}

void setCommissioningToken(std::string token) {
    const MonoTime at = now();
    auto& s = state();
    std::lock_guard lock(s.tokenMutex);
    s.token = std::move(token);
    s.present = !s.token.empty();
    if (s.present) s.setAt = at;
}

void clearCommissioningToken() {
    auto& s = state();
    std::lock_guard lock(s.tokenMutex);
    s.token.clear();
    s.present = false;
}

void recordCommissioningFailure(const std::string& address) {
    const MonoTime at = now();
    auto& s = state();
    std::lock_guard lock(s.attemptMutex);
    pruneCommissioningAttempts(at);
    auto& entry = s.attempts[address];
    if (at - entry.windowStart > nanoseconds(299'999'999'999) || entry.failures == 0) {
        entry.windowStart = at;
        entry.failures = 1;
    } else {
        ++entry.failures;
    }
    entry.lastFailure = at;
}

std::string commissioningToken() {
    auto& s = state();
    std::lock_guard lock(s.tokenMutex);
    return s.token;
}

void fillCommissioningState(CommissioningRequestContext& context, const std::string& address) {
    auto& s = state();
    const MonoTime at = now();
    {
        std::lock_guard lock(s.tokenMutex);
        context.tokenAgeSeconds =
            s.present ? std::chrono::duration_cast<std::chrono::seconds>(at - s.setAt).count() : -1;
    }
    std::lock_guard lock(s.attemptMutex);
    pruneCommissioningAttempts(at);
    if (const auto it = s.attempts.find(address); it != s.attempts.end()) {
        if (at - it->second.windowStart > nanoseconds(299'999'999'999)) s.attempts.erase(it);
        else context.recentFailures = it->second.failures;
    }
}

namespace commissioning_testing {
void setClock(std::function<MonoTime()> clock) {
    auto& s = state();
    std::lock_guard lock(s.clockMutex);
    s.clock = std::move(clock);
}
void reset() {
    clearCommissioningToken();
    auto& s = state();
    std::lock_guard lock(s.attemptMutex);
    s.attempts.clear();
}
std::size_t attemptEntries() {
    auto& s = state();
    std::lock_guard lock(s.attemptMutex);
    return s.attempts.size();
}
}  // namespace commissioning_testing

}  // namespace arvane::api
