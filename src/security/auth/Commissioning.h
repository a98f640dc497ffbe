#pragma once

// First-administrator commissioning: open while the gateway has no account and
// a sound users file. From this machine no token is needed; from anywhere else
// the one-time token of arvane_first_boot.txt is, held with the table of
// failed attempts by the gateway's CommissioningState.

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <string>

#include "security/auth/AuthTypes.h"

namespace arvane::security::auth {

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

// The one-time token and the failed token attempts per client address, as
// one gateway holds them. The attempt table keeps at most 10,000 addresses.
class CommissioningState final {
public:
    using Clock = std::function<MonoTime()>;
    // `clock` empty: the steady clock.
    explicit CommissioningState(Clock clock = {});
    CommissioningState(const CommissioningState&) = delete;
    CommissioningState& operator=(const CommissioningState&) = delete;

    void setToken(std::string token);
    void clearToken();
    std::string token() const;
    void recordFailure(const std::string& address);
    // Fills the token's age and the address's failures in the current window,
    // both read at the same instant.
    void fill(CommissioningRequestContext& context, const std::string& address);
    std::size_t attemptEntries() const;

private:
    struct Attempt {
        std::int32_t failures = 0;
        MonoTime windowStart{};
        MonoTime lastFailure{};
    };

    MonoTime now() const;
    // With attemptMutex_ held.
    void prune(MonoTime at);

    const Clock clock_;

    mutable std::mutex tokenMutex_;
    std::string token_;
    bool present_ = false;
    MonoTime setAt_{};

    mutable std::mutex attemptMutex_;
    std::unordered_map<std::string, Attempt> attempts_;
};

}  // namespace arvane::security::auth
