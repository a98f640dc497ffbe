/*
 * Helpers the authentication endpoints share: they read members of JSON bodies, build error
 * replies, turn two-step errors into statuses and texts, and write audit entries. The two body
 * readers differ on purpose in what they accept: jsonMemberText tells an absent member from an
 * empty one and takes plain values of other types, while bodyStringMember folds each failure into
 * an empty string.
 */
#include "api/auth/AuthHttp.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"
#include "security/AuditLogger.h"

namespace arvane::api::auth_http {

using nlohmann::json;

// Minutes are rounded up so nobody is told to come back too early: 121 gives (121 + 59) / 60 = 3
// minutes. Below 120 the seconds are exact, so 119 stays "119 seconds".
std::string retryWaitText(std::int64_t s) {
    if (s >= 120) return std::to_string((s + 59) / 60) + " minutes";
    if (s == 1) return "1 second";
    return std::to_string(s) + " seconds";
}

std::optional<std::string> jsonMemberText(const web::HttpRequest& req, const char* key) {
    const auto body = req.jsonObject();
    if (!body || !body->is_object()) return std::nullopt;
    const auto it = body->find(key);
    if (it == body->end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // Null counts as present, so a caller that tests only for a value must still expect an empty
    // string.
    if (it->is_null()) return std::string();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return std::nullopt;
}

std::string bodyStringMember(const web::HttpRequest& req, const char* key) {
    const auto body = req.jsonBody();
    if (!body || !body->is_object()) return {};
    const auto it = body->find(key);
    // Numbers are not converted, unlike in jsonMemberText: a code sent as 123456 without quotes
    // reads as empty, and the handlers answer it as missing.
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

web::HttpResponsePtr errorReply(int status, std::string_view message) {
    return web::HttpResponse::newJsonResponse(json{{"error", std::string(message)}}, status);
}

// `detailed` is for a sign-in in progress and changes only the WrongCode reply; the other kinds
// answer the same either way.
web::HttpResponsePtr twoStepOutcomeReply(const security::auth::MfaError& e, bool detailed) {
    static const std::string kWrongCode =
        "That code is not right, or it was already used. Enter the current code from your authenticator app, or "
        "one of your recovery codes.";
    switch (e.code) {
        case security::auth::MfaErrorCode::Unavailable:
            return errorReply(503, "Two-step sign-in cannot be set up on this gateway (no secret store).");
        case security::auth::MfaErrorCode::NotEnrolled: return errorReply(409, "Two-step sign-in is not on for this account.");
        case security::auth::MfaErrorCode::AlreadyEnrolled: return errorReply(409, "Two-step sign-in is already on for this account.");
        case security::auth::MfaErrorCode::NoPendingEnrollment:
            return errorReply(409, "The enrollment expired or was not started. Start it again.");
        case security::auth::MfaErrorCode::WrongCode:
            if (!detailed) return errorReply(400, kWrongCode);
            // With 2 attempts left the client may ask for another code; with 0 challengeExpired is
            // true and the text sends the user back to the start.
            return web::HttpResponse::newJsonResponse(
                json{{"error", e.attemptsRemaining <= 0 ? "Too many wrong codes for this sign-in. Sign in again."
                                                        : kWrongCode},
                     {"attemptsRemaining", e.attemptsRemaining},
                     {"challengeExpired", e.attemptsRemaining <= 0}},
                401);
        // Both mean that this sign-in cannot go on. The client gets the same reply and is not told
        // which of the two it was.
        case security::auth::MfaErrorCode::UnknownChallenge:
        case security::auth::MfaErrorCode::AccountChanged:
            return web::HttpResponse::newJsonResponse(
                json{{"error", "This sign-in has expired. Sign in again."}, {"challengeExpired", true}}, 401);
        case security::auth::MfaErrorCode::Throttled: {
            // A wait of 0 becomes 1, so the text reads "1 second" and the header agrees with it.
            const std::int64_t w = std::max<std::int64_t>(1, e.retryAfterSeconds);
            auto reply = errorReply(429, "Too many wrong codes. Try again in " + retryWaitText(w) + ".");
            reply->addHeader("Retry-After", std::to_string(w));
            return reply;
        }
        case security::auth::MfaErrorCode::RequiredByPolicy:
            return errorReply(409,
                              "This gateway requires two-step sign-in for local accounts, so it cannot be turned off.");
        case security::auth::MfaErrorCode::NoSuchUser: return errorReply(404, "No local account by that name.");
    }
    // Reached only by a code that no case above handles.
    return errorReply(400, "Two-step sign-in failed");
}

// Cut to whole seconds, so a valid token with less than a second left gives 0, which is not the
// same as no value.
std::optional<std::int64_t> expiresInSeconds(const security::auth::AuthManager& auth, const std::string& token) {
    const auto claims = auth.verifyToken(token);
    if (!claims) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(claims->expiresAt - std::chrono::system_clock::now())
        .count();
}

void audit(security::AuditLogger* logger, const std::string& user, const std::string& role, const std::string& action,
           const std::string& target, const std::string& result, const std::string& address) {
    // Without a logger the event is dropped and the request carries on.
    if (logger) logger->log(user, role, action, target, result, address);
}

}  // namespace arvane::api::auth_http
