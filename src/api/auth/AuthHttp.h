#pragma once

// Request and reply helpers shared by the authentication endpoints.

#include <optional>
#include <string>
#include <string_view>

#include "security/auth/AuthTypes.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

namespace auth_http {

// "5 minutes", "1 second", "59 seconds".
std::string retryWaitText(std::int64_t seconds);

// A member of the framework-parsed JSON body as text: strings unchanged,
// null as "", numbers and booleans in JSON form. Nothing when the body is not
// JSON, the member is absent, or it is an array or object.
std::optional<std::string> jsonMemberText(const web::HttpRequest& req, const char* key);

// A string member of the raw body parsed leniently; "" in every other case.
std::string bodyStringMember(const web::HttpRequest& req, const char* key);

web::HttpResponsePtr errorReply(int status, std::string_view message);
web::HttpResponsePtr twoStepOutcomeReply(const security::auth::MfaError& error, bool detailed);

// Whole seconds until the token's expiry, or nothing when it does not verify.
std::optional<std::int64_t> expiresInSeconds(const security::auth::AuthManager& auth, const std::string& token);

void audit(security::AuditLogger* logger, const std::string& user, const std::string& role, const std::string& action,
           const std::string& target, const std::string& result, const std::string& address);

}  // namespace auth_http
}  // namespace arvane::api
