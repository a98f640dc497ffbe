#pragma once
// Caller checks every REST handler starts with. Each returns an empty optional
// when the request may proceed, or the refusal the handler must send
// unchanged. A caller record passed in is written only when the check passes.
// A null authentication manager refuses with 503.

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "security/auth/Capability.h"
#include "security/auth/TokenClaims.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

using CheckResult = std::optional<web::HttpResponsePtr>;

// {"error": message} with the status.
web::HttpResponsePtr jsonErrorReply(int status, std::string_view message);

// Copies one caller record into another, every field.
void assignCaller(security::auth::TokenClaims& target, const security::auth::TokenClaims& source);

// The verified caller of the request's "Authorization: Bearer <token>" header.
CheckResult resolveCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims& caller);

// A verified caller holding at least one of the capabilities.
CheckResult requireCapabilityFor(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req,
                                 std::span<const security::auth::Capability> capabilities, security::auth::TokenClaims* caller = nullptr);
CheckResult requireCapabilityFor(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req,
                                 std::initializer_list<security::auth::Capability> capabilities, security::auth::TokenClaims* caller = nullptr);
CheckResult requireCapability(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::Capability capability,
                              security::auth::TokenClaims* caller = nullptr);

// A verified caller, whatever it may do.
CheckResult callerContext(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims* caller = nullptr);
bool callerWithSession(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims* caller = nullptr);

// Anonymous requests pass with `signedIn` false; a presented token must verify.
CheckResult requireCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, bool& signedIn,
                          security::auth::TokenClaims* caller = nullptr);

}  // namespace arvane::api
