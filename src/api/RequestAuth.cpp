#include "api/RequestAuth.h"

#include <string>

#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"

namespace arvane::api {
namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

web::HttpResponsePtr jsonErrorReply(int status, std::string_view message) {
    return web::HttpResponse::newJsonResponse(nlohmann::json{{"error", std::string(message)}}, status);
}

void assignCaller(security::auth::TokenClaims& target, const security::auth::TokenClaims& source) { target = source; }

CheckResult resolveCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims& caller) {
    if (auth == nullptr) return jsonErrorReply(503, "AuthManager not set");
    const std::string_view header = req->getHeader("Authorization");
    // Byte-exact: "bearer " or "Bearer" without the blank are malformed.
    if (header.size() < kBearer.size() || header.substr(0, kBearer.size()) != kBearer)
        return jsonErrorReply(401, "Missing or malformed Authorization header");
    auto claims = auth->verifyToken(header.substr(kBearer.size()));
    if (!claims) return jsonErrorReply(401, "Invalid or expired token");
    assignCaller(caller, *claims);
    return std::nullopt;
}

CheckResult requireCapabilityFor(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req,
                                 std::span<const security::auth::Capability> capabilities, security::auth::TokenClaims* caller) {
    security::auth::TokenClaims resolved;
    if (auto refusal = resolveCaller(auth, req, resolved)) return refusal;
    for (const security::auth::Capability capability : capabilities) {
        if (auth->hasCapability(resolved, capability)) {
            if (caller) assignCaller(*caller, resolved);
            return std::nullopt;
        }
    }
    return jsonErrorReply(403, "Insufficient capability");
}

CheckResult requireCapabilityFor(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req,
                                 std::initializer_list<security::auth::Capability> capabilities, security::auth::TokenClaims* caller) {
    return requireCapabilityFor(auth, req, std::span<const security::auth::Capability>(capabilities.begin(), capabilities.size()),
                                caller);
}

CheckResult requireCapability(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::Capability capability,
                              security::auth::TokenClaims* caller) {
    return requireCapabilityFor(auth, req, std::span<const security::auth::Capability>(&capability, 1), caller);
}

CheckResult callerContext(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims* caller) {
    security::auth::TokenClaims resolved;
    if (auto refusal = resolveCaller(auth, req, resolved)) return refusal;
    if (caller) assignCaller(*caller, resolved);
    return std::nullopt;
}

bool callerWithSession(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims* caller) {
    return !callerContext(auth, req, caller);
}

CheckResult requireCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, bool& signedIn,
                          security::auth::TokenClaims* caller) {
    signedIn = false;
    if (req->getHeader("Authorization").empty()) return std::nullopt;
    security::auth::TokenClaims resolved;
    if (auto refusal = resolveCaller(auth, req, resolved)) return refusal;
    signedIn = true;
    if (caller) assignCaller(*caller, resolved);
    return std::nullopt;
}

}  // namespace arvane::api
