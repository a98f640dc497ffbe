#pragma once
// Caller checks every REST handler starts with. Each returns an empty optional
// when the request may proceed, or the refusal the handler must send
// unchanged. A caller record passed in is written only when the check passes.
// A null authentication manager refuses with 503.
//
// The server's header stage verifies a request's token once
// (verifyRequestCaller) and leaves the result on the request; every check
// below reads that result rather than verifying the token again. A request
// that did not come through the header stage (a handler called on its own)
// is verified by each check as it asks.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "security/auth/Capability.h"
#include "security/auth/TokenClaims.h"
#include "services/Caller.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

using CheckResult = std::optional<web::HttpResponsePtr>;

// {"error": message} with the status.
web::HttpResponsePtr jsonErrorReply(int status, std::string_view message);

// What the request's "Authorization" header came to, decided once.
struct VerifiedRequestCaller {
    enum class Token : std::uint8_t {
        Absent,     // no Authorization header
        Malformed,  // not "Bearer <token>", byte for byte
        Invalid,    // a bearer token that does not verify (bad, expired, revoked)
        Verified,
    };
    Token token = Token::Absent;
    // The person the token names when Verified; anonymous otherwise.
    services::Caller caller = services::Caller::anonymous(services::CallerSource::Rest);

    bool verified() const noexcept { return token == Token::Verified; }
    // The 401 a check that needs a caller sends; null when Verified.
    web::HttpResponsePtr unauthenticatedReply() const;
};

// Verifies the request's bearer token and leaves the result on the request for
// every later check of the same request. The header stage calls it once per
// request, before the handler runs.
const VerifiedRequestCaller& verifyRequestCaller(const security::auth::AuthManager& auth, const web::HttpRequestPtr& req);

// What the header stage left on the request; null when it left nothing.
const VerifiedRequestCaller* verifiedRequestCaller(const web::HttpRequest& req);

// The person the route's stage admitted on this request, for a route that
// asks for a caller. The stage decides the route's declared access (token and
// capability) before every handler, once, so a handler asks for neither; it
// asks this whom it serves. A request no stage admitted with a verified token
// (a handler reached some other way) throws std::logic_error, which the web
// layer answers with 500: no handler serves a caller nobody checked.
const services::Caller& admittedCaller(const web::HttpRequest& req);
// admittedCaller's identity: the token's claims.
const security::auth::TokenClaims& admittedIdentity(const web::HttpRequest& req);

// A rule of the resource, finer than the route's access: the operation needs
// one of `anyOf` of the admitted `caller` (a write where the route also lets
// readers in, say). Null when the caller holds one; the 403 every capability
// refusal sends otherwise.
web::HttpResponsePtr operationRefusal(const security::auth::AuthManager& auth, const security::auth::TokenClaims& caller,
                                      std::initializer_list<security::auth::Capability> anyOf);
// 403 {"error":"Insufficient capability"}.
web::HttpResponsePtr insufficientCapabilityReply();

// Copies one caller record into another, every field.
void assignCaller(security::auth::TokenClaims& target, const security::auth::TokenClaims& source);

// The verified caller of the request's "Authorization: Bearer <token>" header.
CheckResult resolveCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims& caller);

// Whether the request's token verifies (for a route anyone may call that
// shows a signed-in caller more).
bool callerWithSession(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims* caller = nullptr);

// The request's caller as the services take it: anonymous (from the peer's
// address) without an Authorization header, else the verified person; a
// header that does not verify is refused.
CheckResult requestCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, services::Caller& caller);

// Anonymous requests pass with `signedIn` false; a presented token must verify.
CheckResult requireCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, bool& signedIn,
                          security::auth::TokenClaims* caller = nullptr);

}  // namespace arvane::api
