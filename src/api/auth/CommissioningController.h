#pragma once

// First-administrator commissioning: open while the gateway has no account and
// a sound users file. From this machine no token is needed; from anywhere else
// the one-time token of arvane_first_boot.txt is.

#include <cstdint>
#include <functional>
#include <string>

#include "api/auth/AuthTypes.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::core {
struct KordoServices;
}

namespace arvane::api {

class AuthManager;
class AuditLogger;
struct ControllerConfig;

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
bool hasForwardingHeader(const web::HttpRequest& req);
bool commissioningOpen(const AuthManager* auth);

// The one-time token store (one per process).
void setCommissioningToken(std::string token);
void clearCommissioningToken();
// Failed token attempts per client address (one table per process).
void recordCommissioningFailure(const std::string& address);

namespace commissioning_testing {
// Replaces the monotonic clock of both stores; nullptr restores it.
void setClock(std::function<MonoTime()> clock);
// Empties the token store and the attempt table.
void reset();
std::size_t attemptEntries();
}  // namespace commissioning_testing

class CommissioningController final {
public:
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    static void setServices(AuthManager* auth, AuditLogger* audit);

    static void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    static AuthManager* auth_;
    static AuditLogger* audit_;
};

}  // namespace arvane::api
