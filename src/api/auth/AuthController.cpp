/*
 * Turns requests for sign-in, token refresh, logout and a user's own two-step settings into
 * AuthManager calls, and the results into JSON replies, audit entries and log lines. A password
 * sign-in either ends in login with an access and a refresh token, or yields a challenge that the
 * client sends to mfaVerify with a code to get the same pair. Turning two-step sign-in on while
 * signed in also takes two calls: mfaEnroll checks the password and returns a secret, then
 * mfaEnrollConfirm proves a code. The handlers hold no state between requests; challenges, pending
 * enrollments and attempt counts live behind auth_.
 */
#include "api/auth/AuthController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerConfig.h"
#include "api/RequestAuth.h"
#include "api/auth/AuthHttp.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {

using nlohmann::json;
using namespace auth_http;

namespace {

// Shared by login and mfaVerify, so both answer an unusable new token with the same 500 text.
constexpr const char* kTokenUnverifiable = "Sign-in failed: the new access token could not be verified.";

// The caller the route admitted must have signed in with a local account.
std::optional<web::HttpResponsePtr> requireLocalCaller(const web::HttpRequestPtr& req,
                                                       security::auth::TokenClaims& caller) {
    // `caller` is filled in before the check, so it holds the identity even when a refusal is
    // returned. An empty optional means the request may go on.
    caller = admittedIdentity(*req);
    if (caller.authSource == "local") return std::nullopt;
    return errorReply(400, "Single sign-on accounts set up two-step sign-in with their identity provider, not here.");
}

// A local account's change that its current two-step code confirms.
struct CodeConfirmedRequest {
    // Taken from the admitted identity, not from the body: the handlers pass this username to the
    // manager, so a request can only change its own account.
    security::auth::TokenClaims caller;
    std::string code;
    // Goes to the manager along with the code, and into the audit entries.
    std::string address;
};

// Answers the refusal itself when there is no local caller or no code.
std::optional<CodeConfirmedRequest> acceptCodeConfirmedRequest(const web::HttpRequestPtr& req,
                                                               web::ResponseCallback& callback) {
    CodeConfirmedRequest request;
    // The kind of account is checked before the body is read, so a single sign-on caller gets that
    // refusal even when the code is missing too.
    if (auto refusal = requireLocalCaller(req, request.caller)) {
        // An empty result means the callback has been used. The handler must then return without
        // answering a second time.
        callback(*refusal);
        return std::nullopt;
    }
    request.code = bodyStringMember(*req, "code");
    if (request.code.empty()) {
        callback(errorReply(400, "Required: code"));
        return std::nullopt;
    }
    request.address = req->peerAddress();
    return request;
}

// Answers a refused code; wrong and throttled codes are audited against `target`.
void replyCodeRefused(security::AuditLogger* logger, const CodeConfirmedRequest& request,
                      const security::auth::MfaError& error, const char* target, web::ResponseCallback& callback) {
    // Only these two outcomes are failed tries at a code. Others, such as NotEnrolled or
    // NoPendingEnrollment, describe the state of the account and get a reply without an audit
    // entry.
    if (error.code == security::auth::MfaErrorCode::WrongCode || error.code == security::auth::MfaErrorCode::Throttled)
        audit(logger, request.caller.username, request.caller.role, "MFA_CODE_FAILURE", target, "failure",
              request.address);
    // Not detailed: the caller is signed in and no challenge is running, so a wrong code gives a
    // plain 400 instead of the 401 with attempt counts that mfaVerify sends.
    callback(twoStepOutcomeReply(error, false));
}

}  // namespace

// Also hands the manager the secret store, which two-step sign-in keeps its
// secrets in.

void AuthController::bind(ControllerHandlers& handlers) {
    // A code taken, a factor turned on or off and new recovery codes each
    // rewrite the users file (and the secret store) before the reply can say
    // so: those routes run whole off the web threads.
    const auto saved = [this](web::RouteHandler handler) {
        return saveWorkers_.run(std::move(handler), "Too many two-step sign-in changes are waiting; try again shortly");
    };
    // The keys are the handler names listed in kAuthRoutes in AuthRoutes.cpp; a name has to change
    // in both places together.
    handlers["login"] = web::RouteHandler::member(this, &AuthController::login);
    handlers["refresh"] = web::RouteHandler::member(this, &AuthController::refresh);
    handlers["logout"] = web::RouteHandler::member(this, &AuthController::logout);
    // Counts as a saving route because finishing a sign-in can use up a recovery code or complete
    // an enrollment.
    handlers["mfaVerify"] = saved(web::RouteHandler::member(this, &AuthController::mfaVerify));
    handlers["mfaStatus"] = web::RouteHandler::member(this, &AuthController::mfaStatus);
    // Runs unwrapped, unlike mfaEnrollConfirm: it only hands out a secret, and the factor is not
    // on until that is confirmed.
    handlers["mfaEnroll"] = web::RouteHandler::member(this, &AuthController::mfaEnroll);
    handlers["mfaEnrollConfirm"] = saved(web::RouteHandler::member(this, &AuthController::mfaEnrollConfirm));
    handlers["mfaDisable"] = saved(web::RouteHandler::member(this, &AuthController::mfaDisable));
    handlers["mfaRecoveryCodes"] = saved(web::RouteHandler::member(this, &AuthController::mfaRecoveryCodes));
}

// Sorts the result of AuthManager::login in a fixed order: a pending two-step challenge, an issued
// token, throttling, and last a refusal for whatever remains. That last reply is the same for each
// remaining cause, so it does not tell whether the name or the password was wrong.
void AuthController::login(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const std::string address = req->peerAddress();
    const auto username = jsonMemberText(*req, "username");
    const auto password = jsonMemberText(*req, "password");
    // No value means an absent member, an array or object, or a body that is not a JSON object. A
    // null arrives as an empty string and the number 1234 as its text; both go on to the manager.
    if (!username || !password) return callback(errorReply(400, "Missing username or password"));

    const security::auth::LoginResult r = auth_->login(*username, *password, address);
    // The challenge is tested as well as the failure kind because it is dereferenced below.
    if (r.failure == security::auth::LoginFailure::TwoStepPending && r.challenge) {
        // An enrollment challenge is for an account that has to set up two-step sign-in now, so
        // the client also needs the secret for an authenticator app. For a code challenge the
        // secret is not sent.
        const bool enrol = r.challenge->kind == security::auth::MfaChallengeKind::Enrollment;
        // There is no token in this reply. The client has to send the mfaChallenge value to
        // mfaVerify as "challenge", within expiresInSeconds.
        json body{{"mfaRequired", true},
                  {"mfaChallenge", r.challenge->challengeId},
                  {"mfaMethod", enrol ? "enroll" : "code"},
                  {"username", *username},
                  {"expiresInSeconds", r.challenge->expiresInSeconds}};
        if (enrol) {
            body["secret"] = r.challenge->secret;
            body["otpauthUri"] = r.challenge->otpauthUri;
        }
        spdlog::info("[AuthController] Password accepted for '{}' from IP {}; waiting for the two-step {}", *username,
                     address, enrol ? "enrollment" : "code");
        return callback(web::HttpResponse::newJsonResponse(body));
    }
    if (r.token) {
        // The role and the expiry in the reply come from the verified token and not from the login
        // result, so the client is told what the token itself carries.
        const auto claims = auth_->verifyToken(*r.token);
        if (!claims) {
            // Handing out a token the gateway itself refuses would only fail later, and oddly.
            spdlog::error("[AuthController] The token issued to '{}' did not verify; sign-in refused", *username);
            return callback(errorReply(500, kTokenUnverifiable));
        }
        // Counted from now and cut to whole seconds: with 899.6 seconds left the reply says 899.
        const auto expiresIn =
            std::chrono::duration_cast<std::chrono::seconds>(claims->expiresAt - std::chrono::system_clock::now())
                .count();
        // Started only once the access token has verified, so a sign-in refused above leaves no
        // refresh token behind.
        const std::string refreshToken = auth_->issueRefreshChain(*username, claims->role, "local");
        audit(audit_, *username, claims->role, "LOGIN", "session", "success", address);
        spdlog::info("[AuthController] User '{}' logged in from IP {}", *username, address);
        return callback(web::HttpResponse::newJsonResponse(json{{"token", *r.token},
                                                                {"refreshToken", refreshToken},
                                                                {"username", *username},
                                                                {"role", claims->role},
                                                                {"expiresInSeconds", expiresIn}}));
    }
    if (r.failure == security::auth::LoginFailure::Throttled) {
        spdlog::warn("[AuthController] Login blocked for '{}' from IP {} (rate limited)", *username, address);
        // At least 1, so a wait of 0 does not invite an immediate retry. The header stays exact
        // while the text rounds up: 150 gives "3 minutes" and Retry-After 150.
        const std::int64_t w = std::max<std::int64_t>(1, r.retryAfterSeconds);
        auto reply = errorReply(429, "Too many login attempts. Try again in " + retryWaitText(w) + ".");
        reply->addHeader("Retry-After", std::to_string(w));
        return callback(reply);
    }
    spdlog::warn("[AuthController] Failed login attempt for '{}' from IP {}", *username, address);
    callback(errorReply(401, "Invalid username or password"));
}

// Exchanges a refresh token for a new access and refresh token. Failures are counted by peer
// address, since no user is known until a token is accepted, and a success clears the count. The
// limit is checked before the body is read, so a blocked address cannot try further tokens.
void AuthController::refresh(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const std::string address = req->peerAddress();
    // The prefix gives refresh attempts a key of their own, distinct from the bare address.
    const std::string key = "refresh|" + address;
    const security::auth::LockoutPolicy policy = auth_->lockoutPolicy();
    if (auth_->isRateLimited(key, policy.addressBudget)) {
        spdlog::warn("[AuthController] Refresh blocked for IP {} (rate limited)", address);
        // isRateLimited only says yes or no, so the text names the whole window and not the time
        // left: a window of 300 seconds gives "5 minutes".
        return callback(
            errorReply(429, "Too many attempts. Try again in " + retryWaitText(policy.windowSeconds) + "."));
    }
    const auto token = jsonMemberText(*req, "refreshToken");
    // Returns before recordRateLimitHit, so a request without the member does not count against
    // the address. An empty string passes and is left for rotateRefreshToken to judge.
    if (!token) return callback(errorReply(400, "Missing refreshToken"));
    auto r = auth_->rotateRefreshToken(*token);
    if (r) {
        auth_->clearRateLimit(key);
        const security::auth::RefreshRotation& rot = r.value();
        spdlog::info("[AuthController] Refresh token rotated for user '{}' from IP {}", rot.username, address);
        // The client must keep the new refresh token in place of the one it sent; presenting a
        // replaced token again is what reuse detection looks for.
        return callback(web::HttpResponse::newJsonResponse(json{{"token", rot.accessToken},
                                                                {"refreshToken", rot.refreshToken},
                                                                {"username", rot.username},
                                                                {"role", rot.role},
                                                                {"expiresInSeconds", rot.expiresInSeconds}}));
    }
    // Reached by every failed rotation, reuse included, so both kinds use up the budget of the
    // address.
    auth_->recordRateLimitHit(key);
    // The error is only a kind and names no user, hence "unknown" in the audit entry. Both
    // branches end in the same 401, so the client is not told that a chain was revoked.
    if (r.error() == security::auth::RefreshFailure::ReuseDetected) {
        audit(audit_, "unknown", "", "REFRESH_TOKEN_REUSE_DETECTED", "session", "failure", address);
        spdlog::warn("[AuthController] Refresh token reuse detected from IP {} — chain revoked", address);
    } else {
        spdlog::info("[AuthController] Refresh rejected for IP {} (expired/unknown)", address);
    }
    callback(errorReply(401, "Invalid refresh token"));
}

// Revokes what the request brings: the refresh chain named in the body, the access token in the
// header, or both. The reply is 204 even when there was nothing to revoke, so a client can repeat
// a logout without handling an error. Only an actual revocation is audited.
void AuthController::logout(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    bool revoked = false;
    // A JSON null also reads as an empty string, so the second test skips both.
    if (const auto token = jsonMemberText(*req, "refreshToken"); token && !token->empty())
        revoked = auth_->revokeRefreshChain(*token);
    const std::string& header = req->getHeader("Authorization");
    // The size test and the prefix keep substr(7) in range; a header of just the prefix gives an
    // empty token. revokeAccessToken stands left of || so that it runs even when the refresh chain
    // was revoked; the other way round, short-circuiting would leave the access token valid.
    if (header.size() > 6 && header.compare(0, 7, "Bearer ") == 0)
        revoked = auth_->revokeAccessToken(std::string_view(header).substr(7)) || revoked;
    if (revoked) audit(audit_, "unknown", "", "LOGOUT", "session", "success", req->peerAddress());
    callback(web::HttpResponse::newResponse(204));
}

// Second half of a sign-in that login left waiting: a challenge id and a code, which may be a
// recovery code, are exchanged for tokens. The body names no account; it comes with the manager's
// result. For an enrollment challenge the same call also turns the factor on.
void AuthController::mfaVerify(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const std::string address = req->peerAddress();
    const std::string challenge = bodyStringMember(*req, "challenge");
    const std::string code = bodyStringMember(*req, "code");
    if (challenge.empty() || code.empty()) return callback(errorReply(400, "Required: challenge, code"));
    auto r = auth_->completeMfaSignIn(challenge, code, address);
    if (!r) {
        const security::auth::MfaError& e = r.error();
        // The name in the error can be empty, and a failure that cannot be tied to an account gets
        // no audit entry.
        if ((e.code == security::auth::MfaErrorCode::WrongCode || e.code == security::auth::MfaErrorCode::Throttled) &&
            !e.username.empty())
            audit(audit_, e.username, "", "MFA_CODE_FAILURE",
                  e.code == security::auth::MfaErrorCode::Throttled ? "sign-in (throttled)" : "sign-in", "failure",
                  address);
        // Detailed: in the middle of a sign-in the client needs attemptsRemaining and
        // challengeExpired to choose between asking for another code and going back to the
        // password.
        return callback(twoStepOutcomeReply(e, true));
    }
    const security::auth::MfaSignInResult& s = r.value();
    // Checked before the refresh chain and the LOGIN entry, so a sign-in refused here is not
    // recorded as a success.
    const auto expiresIn = expiresInSeconds(*auth_, s.token);
    if (!expiresIn) {
        spdlog::error("[AuthController] The token issued to '{}' did not verify; sign-in refused", s.username);
        return callback(errorReply(500, kTokenUnverifiable));
    }
    const std::string refreshToken = auth_->issueRefreshChain(s.username, s.role, "local");
    // The same two events that mfaEnrollConfirm records; "at sign-in" instead of "account page"
    // tells where the factor was turned on.
    if (s.enrolled) {
        audit(audit_, s.username, s.role, "MFA_ENROLL", "at sign-in", "success", address);
        audit(audit_, s.username, s.role, "REVOKE_TOKENS", s.username, "success", address);
    }
    // The audit target holds how many codes remain, for example "7 left", so the trail shows when
    // an account is running out.
    if (s.recoveryCodeUsed)
        audit(audit_, s.username, s.role, "MFA_RECOVERY_CODE_USED", std::to_string(s.recoveryCodesRemaining) + " left",
              "success", address);
    audit(audit_, s.username, s.role, "LOGIN", "session (two-step)", "success", address);
    spdlog::info("[AuthController] User '{}' completed two-step sign-in from IP {}", s.username, address);
    json body{{"token", s.token},
              {"refreshToken", refreshToken},
              {"username", s.username},
              {"role", s.role},
              {"expiresInSeconds", *expiresIn},
              {"recoveryCodeUsed", s.recoveryCodeUsed},
              {"recoveryCodesRemaining", s.recoveryCodesRemaining}};
    // Sent only by the sign-in that enrolled, so the client has to show them now; mfaStatus later
    // gives just their number.
    if (s.enrolled) body["recoveryCodes"] = s.recoveryCodes;
    callback(web::HttpResponse::newJsonResponse(body));
}

// Reports the caller's two-step state and changes nothing. Single sign-on callers are answered
// too, instead of getting the 400 that requireLocalCaller gives on the routes that make changes.
void AuthController::mfaStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    json body{{"username", caller.username}, {"required", auth_->requireMfaForLocalAccounts()}};
    if (caller.authSource == "local") {
        const auto s = auth_->mfaStatus(caller.username);
        if (!s) return callback(errorReply(404, "No local account by that name."));
        body["available"] = true;
        body["enrolled"] = s->enrolled;
        body["enrolledAt"] = s->enrolledAtMs;
        body["recoveryCodesRemaining"] = s->recoveryCodesRemaining;
    } else {
        // enrolledAt and recoveryCodesRemaining are left out in this case, so a client has to look
        // at "available" before it reads them.
        body["available"] = false;
        body["reason"] = "sso";
        body["enrolled"] = false;
    }
    callback(web::HttpResponse::newJsonResponse(body));
}

// First step of turning two-step sign-in on while signed in. The password is asked for again, so
// an open session alone is not enough to attach an authenticator. The reply brings the secret and
// how long it may be confirmed; until mfaEnrollConfirm accepts a code, the factor stays off.
void AuthController::mfaEnroll(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    security::auth::TokenClaims caller;
    if (auto refusal = requireLocalCaller(req, caller)) return callback(*refusal);
    const std::string password = bodyStringMember(*req, "password");
    if (password.empty()) return callback(errorReply(400, "Required: password"));
    // Set by checkPassword through the pointer, because its error is only a kind and has no room
    // for a waiting time.
    std::int32_t wait = 0;
    auto checked = auth_->checkPassword(caller.username, password, req->peerAddress(), &wait);
    if (!checked) {
        // Wrapped as an MfaError so that twoStepOutcomeReply builds the 429 and its Retry-After
        // header; for this kind it reads only the waiting time.
        if (checked.error() == security::auth::PasswordCheckError::Throttled)
            return callback(twoStepOutcomeReply(
                security::auth::MfaError{security::auth::MfaErrorCode::Throttled, wait, -1, caller.username}, false));
        // 403 and not 401: the caller's session is still good, only the password typed here is
        // wrong.
        return callback(errorReply(403, "Incorrect password. Nothing was changed."));
    }
    auto start = auth_->beginMfaEnrollment(caller.username);
    if (!start) return callback(twoStepOutcomeReply(start.error(), false));
    callback(web::HttpResponse::newJsonResponse(json{{"secret", start.value().secret},
                                                     {"otpauthUri", start.value().otpauthUri},
                                                     {"expiresInSeconds", start.value().expiresInSeconds}}));
}

// Turns the factor on with a code made from the secret that mfaEnroll gave out, then revokes every
// token of the account, so that sessions opened with the password alone have to sign in again. The
// caller's own token is revoked with them, which is why the reply carries new ones.
void AuthController::mfaEnrollConfirm(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto request = acceptCodeConfirmedRequest(req, callback);
    if (!request) return;
    const security::auth::TokenClaims& caller = request->caller;
    const std::string& address = request->address;
    auto r = auth_->confirmMfaEnrollment(caller.username, request->code, address);
    if (!r) return replyCodeRefused(audit_, *request, r.error(), "enrollment", callback);
    audit(audit_, caller.username, caller.role, "MFA_ENROLL", "account page", "success", address);
    spdlog::info("[AuthController] User '{}' turned on two-step sign-in", caller.username);
    // Must stay after the confirmation has succeeded: a wrong code returns above and leaves all
    // sessions as they were.
    const auto token = auth_->revokeAllTokensAndReissue(caller.username);
    audit(audit_, caller.username, caller.role, "REVOKE_TOKENS", caller.username, "success", address);
    json body{{"enrolled", true}, {"recoveryCodes", r.value()}};
    // Without a new token the enrollment still stands. The reply then has only the recovery codes,
    // and the client has to sign in again.
    if (token) {
        body["token"] = *token;
        // Issued after the revocation, since a chain started before it would be revoked with the
        // others.
        body["refreshToken"] = auth_->issueRefreshChain(caller.username, caller.role, "local");
        // 0 when the new token does not verify. The reply still goes out, because it carries the
        // recovery codes.
        body["expiresInSeconds"] = expiresInSeconds(*auth_, *token).value_or(0);
    }
    callback(web::HttpResponse::newJsonResponse(body));
}

// Turns the factor off for a caller who proves a current code or a recovery code, so an open
// session alone is not enough. Where policy demands two-step sign-in, the manager's
// RequiredByPolicy becomes a 409. No tokens are revoked here, and the client keeps the ones it
// has.
void AuthController::mfaDisable(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto request = acceptCodeConfirmedRequest(req, callback);
    if (!request) return;
    const security::auth::TokenClaims& caller = request->caller;
    const std::string& address = request->address;
    auto r = auth_->disableMfa(caller.username, request->code, address);
    if (!r) return replyCodeRefused(audit_, *request, r.error(), "turning off", callback);
    // Spending a recovery code is an event of its own, recorded ahead of the MFA_DISABLE entry.
    if (r.value().recoveryCodeUsed)
        audit(audit_, caller.username, caller.role, "MFA_RECOVERY_CODE_USED", "turning off", "success", address);
    audit(audit_, caller.username, caller.role, "MFA_DISABLE", caller.username, "success", address);
    spdlog::info("[AuthController] User '{}' turned off two-step sign-in", caller.username);
    callback(web::HttpResponse::newJsonResponse(json{{"enrolled", false}}));
}

// Gives a caller who proves a code a new set of recovery codes. They appear in the reply alone:
// the audit entry names the account, not the codes.
void AuthController::mfaRecoveryCodes(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto request = acceptCodeConfirmedRequest(req, callback);
    if (!request) return;
    const security::auth::TokenClaims& caller = request->caller;
    const std::string& address = request->address;
    auto r = auth_->regenerateRecoveryCodes(caller.username, request->code, address);
    if (!r) return replyCodeRefused(audit_, *request, r.error(), "new recovery codes", callback);
    audit(audit_, caller.username, caller.role, "MFA_RECOVERY_CODES_REGENERATED", caller.username, "success", address);
    callback(web::HttpResponse::newJsonResponse(json{{"recoveryCodes", r.value()}}));
}

}  // namespace arvane::api
