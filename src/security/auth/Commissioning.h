#pragma once

// First-administrator commissioning: open while the gateway has no account and
// a sound users file. From this machine no token is needed; from anywhere else
// the one-time token of arvane_first_boot.txt is. The token store and the
// table of failed attempts are one per process.

#include <cstdint>
#include <functional>
#include <string>

#include "security/auth/AuthTypes.h"

namespace arvane::api {

class AuthManager;

enum class CommissioningDecision {
    Allowed = 0,
    Closed = 1,
    TokenRequired = 2,
    TokenInvalid = 3,
    TokenUnavailable = 4,
    TokenExpired = 5,
    TooManyAttempts = 6,
};
std::string commissioningDecisionCode(CommissioningDecision d);
int commissioningDecisionStatus(CommissioningDecision d);
std::string commissioningDecisionMessage(CommissioningDecision d);

struct CommissioningRequestContext {
    bool loopback = false;
    bool forwarded = false;
    std::string suppliedToken;
    std::int64_t tokenAgeSeconds = -1;
    std::int32_t recentFailures = 0;
};

CommissioningDecision decideCommissioning(bool closed, const CommissioningRequestContext& context,
                                          const std::string& storedToken);
// 0 acceptable; 1-4 the account-name codes; 5 password too short; 6 password equals the name.
int checkFirstAdminCredentials(const std::string& username, const std::string& password,
                               std::size_t minPasswordLength);
bool commissioningOpen(const AuthManager* auth);

// The one-time token store (one per process).
void setCommissioningToken(std::string token);
void clearCommissioningToken();
std::string commissioningToken();
// Failed token attempts per client address (one table per process).
void recordCommissioningFailure(const std::string& address);
// Fills the token's age and the address's failures in the current window,
// both read at the same instant.
void fillCommissioningState(CommissioningRequestContext& context, const std::string& address);

namespace commissioning_testing {
// Replaces the monotonic clock of both stores; nullptr restores it.
void setClock(std::function<MonoTime()> clock);
// Empties the token store and the attempt table.
void reset();
std::size_t attemptEntries();
}  // namespace commissioning_testing

}  // namespace arvane::api
