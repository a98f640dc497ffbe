/*
 * Turns a request's Authorization header into a verified caller and builds the refusals that go
 * with it. verifyRequestCaller leaves its result in the request's context, where the other
 * functions find it; when nothing was left there, resolveCaller and requestCaller verify the
 * header themselves, but admittedCaller throws. A successful verification is also kept on the
 * connection, so the next request with the same header can skip the token lookup. For functions
 * that return a CheckResult, an empty result means the request may go on and a filled one is the
 * reply to send.
 */
#include "api/RequestAuth.h"

#include <any>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"

namespace arvane::api {
namespace {

constexpr std::string_view kBearer = "Bearer ";

using Token = VerifiedRequestCaller::Token;

// How long a verification holds for the connection's next requests.
struct Validity {
    security::auth::SysTime until{};
    std::uint64_t revocations = 0;
};

VerifiedRequestCaller verifyBearer(const security::auth::AuthManager& auth, const web::HttpRequest& req,
                                   Validity* validity = nullptr) {
    VerifiedRequestCaller result;
    result.caller.address = req.peerAddress();
    const std::string_view header = req.getHeader("Authorization");
    if (header.empty()) return result;
    // Byte-exact: "bearer " or "Bearer" without the blank are malformed.
    if (header.size() < kBearer.size() || header.substr(0, kBearer.size()) != kBearer) {
        result.token = Token::Malformed;
        return result;
    }
    // "Bearer abc" hands on "abc"; a lone "Bearer " passes the prefix check and hands on an empty
    // token.
    auto verified = auth.verifyTokenToKeep(header.substr(kBearer.size()));
    if (!verified) {
        result.token = Token::Invalid;
        return result;
    }
    if (validity != nullptr) *validity = Validity{verified->validUntil, verified->revocations};
    result.token = Token::Verified;
    result.caller =
        services::Caller::signedInAs(std::move(verified->claims), services::CallerSource::Rest, req.peerAddress());
    return result;
}

// The caller a connection's last token named, kept on the connection. A
// client sends the same token with each of its requests; while nothing has
// been revoked since and the token has not expired, the verification holds
// for the next request without the token being looked up again. A revoked
// or expired token is refused at its next request, as before.
struct KeptCaller {
    // Compared by address, so a verification by one manager is not reused for another.
    const security::auth::AuthManager* auth = nullptr;
    std::string header;  // the Authorization header, byte for byte
    Validity validity;
    std::shared_ptr<const VerifiedRequestCaller> verified;
};

// The header stage's result, or one made now for a request that has none.
template <class Use>
auto withVerifiedCaller(const security::auth::AuthManager& auth, const web::HttpRequestPtr& req, Use use) {
    // A verification made here lives only until use returns and is not stored on the request, so
    // use must copy what it needs, and a later call verifies again.
    if (const VerifiedRequestCaller* left = verifiedRequestCaller(*req)) return use(*left);
    return use(verifyBearer(auth, *req));
}

}  // namespace

web::HttpResponsePtr VerifiedRequestCaller::unauthenticatedReply() const {
    switch (token) {
        case Token::Absent:
        case Token::Malformed: return jsonErrorReply(401, "Missing or malformed Authorization header");
        case Token::Invalid: return jsonErrorReply(401, "Invalid or expired token");
        case Token::Verified: break;
    }
    return nullptr;
}

// Looks in three places, cheapest first: this request's context, the connection's memo, then the
// token itself. The returned reference points to an object the request's context holds, so do not
// use it once that context is replaced or the request is gone.
const VerifiedRequestCaller& verifyRequestCaller(const security::auth::AuthManager& auth, const web::HttpRequestPtr& req) {
    if (const VerifiedRequestCaller* left = verifiedRequestCaller(*req)) return *left;
    std::any* memo = req->connectionMemo();
    const std::string& header = req->getHeader("Authorization");
    if (memo != nullptr && !header.empty()) {
        const auto* kept = std::any_cast<KeptCaller>(memo);
        if (kept != nullptr && kept->auth == &auth && kept->header == header &&
            auth.keptVerificationHolds(kept->validity.until, kept->validity.revocations)) {
            const VerifiedRequestCaller& verified = *kept->verified;
            req->setContext(kept->verified);
            return verified;
        }
    }
    Validity validity;
    auto verified = std::make_shared<const VerifiedRequestCaller>(verifyBearer(auth, *req, &validity));
    // Only a success is kept, and a refused token clears the memo. A request without a header
    // leaves it alone: after token A, no header and token A again, the third request can still
    // reuse the first verification.
    if (memo != nullptr && !header.empty()) {
        if (verified->verified()) {
            *memo = KeptCaller{&auth, header, validity, verified};
        } else {
            memo->reset();
        }
    }
    // Taken before the move below, which empties verified; the object itself lives on in the
    // context.
    const VerifiedRequestCaller& kept = *verified;
    req->setContext(std::move(verified));
    return kept;
}

const VerifiedRequestCaller* verifiedRequestCaller(const web::HttpRequest& req) {
    // The type must match what setContext stored, const included; a shared_ptr to a non-const
    // caller would not be found.
    const auto* left = std::any_cast<std::shared_ptr<const VerifiedRequestCaller>>(&req.context());
    return left != nullptr ? left->get() : nullptr;
}

const services::Caller& admittedCaller(const web::HttpRequest& req) {
    const VerifiedRequestCaller* verified = verifiedRequestCaller(req);
    // A valid token alone is not enough: the route must have admitted the request too.
    if (!req.isRouteAdmitted() || verified == nullptr || !verified->verified())
        throw std::logic_error("a handler asked for the caller of a request its route did not admit");
    return verified->caller;
}

const security::auth::TokenClaims& admittedIdentity(const web::HttpRequest& req) {
    return admittedCaller(req).identity;
}

web::HttpResponsePtr operationRefusal(const security::auth::AuthManager& auth, const security::auth::TokenClaims& caller,
                                      std::initializer_list<security::auth::Capability> anyOf) {
    // One matching capability is enough; with an empty list the loop never runs and the caller is
    // refused.
    for (const security::auth::Capability capability : anyOf)
        if (auth.hasCapability(caller, capability)) return nullptr;
    return insufficientCapabilityReply();
}

web::HttpResponsePtr insufficientCapabilityReply() { return jsonErrorReply(403, "Insufficient capability"); }

web::HttpResponsePtr jsonErrorReply(int status, std::string_view message) {
    return web::HttpResponse::newJsonResponse(nlohmann::json{{"error", std::string(message)}}, status);
}

void assignCaller(security::auth::TokenClaims& target, const security::auth::TokenClaims& source) { target = source; }

// The null check comes first, so without a manager even a request with no header gets 503. The
// caller argument is written only on success.
CheckResult resolveCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims& caller) {
    if (auth == nullptr) return jsonErrorReply(503, "AuthManager not set");
    return withVerifiedCaller(*auth, req, [&caller](const VerifiedRequestCaller& verified) -> CheckResult {
        if (!verified.verified()) return verified.unauthenticatedReply();
        assignCaller(caller, verified.caller.identity);
        return std::nullopt;
    });
}

bool callerWithSession(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, security::auth::TokenClaims* caller) {
    security::auth::TokenClaims resolved;
    // A filled result is a refusal: 401 and 503 alike become false here, and the caller argument
    // stays untouched.
    if (resolveCaller(auth, req, resolved)) return false;
    if (caller) assignCaller(*caller, resolved);
    return true;
}

CheckResult requestCaller(const security::auth::AuthManager* auth, const web::HttpRequestPtr& req, services::Caller& caller) {
    // Only an empty header makes the caller anonymous, and that works without a manager; a
    // malformed or expired token gets 401 instead of falling back to anonymous.
    if (req->getHeader("Authorization").empty()) {
        caller = services::Caller::anonymous(services::CallerSource::Rest, req->peerAddress());
        return std::nullopt;
    }
    if (auth == nullptr) return jsonErrorReply(503, "AuthManager not set");
    return withVerifiedCaller(*auth, req, [&caller](const VerifiedRequestCaller& verified) -> CheckResult {
        if (!verified.verified()) return verified.unauthenticatedReply();
        caller = verified.caller;
        return std::nullopt;
    });
}

// An empty result alone does not mean signed in: without a header it comes with signedIn false and
// the caller argument untouched, so check the flag before using the claims.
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
