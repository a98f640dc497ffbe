/*
 * Takes a browser through an OpenID Connect sign-in and hands the resulting tokens to the client
 * in a separate step. login sends the browser to the provider with a binding cookie, callback
 * completes the exchange and redirects to the client with a hand-off code, and redeem swaps that
 * code for the tokens. login and callback check the request on the calling thread and leave the
 * provider work to the workers; status, redeem and revokeAll answer on the calling thread. Failed
 * redemptions are counted per address in a table shared between requests and guarded by
 * redeemMutex_.
 */
#include "api/sso/OidcController.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "security/AuditLogger.h"
#include "security/auth/AccountNames.h"
#include "security/auth/AuthManager.h"
#include "security/auth/Loopback.h"
#include "security/oidc/OidcService.h"

namespace arvane::api {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Set by login, read back by callback and cleared by callback's redirects, so all three must use
// the same name.
constexpr const char* kCookie = "arvane_oidc_binding";
// Counted per route and address: login and callback have separate allowances, as isThrottled puts
// the route in the key.
constexpr int kRouteLimit = 30;
constexpr int kRedeemFailureLimit = 10;
// An address that has not tried to redeem for longer than this loses its entry, and its failure
// count with it.
constexpr std::chrono::seconds kRedeemIdle{600};
// A ceiling on memory: above it, pruning drops the oldest quarter of the table even if those
// entries are not idle yet.
constexpr std::size_t kMaxRedeemEntries = 10000;

using RedeemFailureEntry = OidcController::RedeemFailureEntry;

web::HttpResponsePtr redirectTo(const std::string& target) {
    auto reply = web::HttpResponse::newResponse(302);
    reply->setHeader("Location", target);
    return reply;
}

// The path keeps the cookie off requests outside the sign-in routes. Lax still lets the browser
// send it when the provider redirects back with a top-level GET, which Strict would withhold.
// Clearing works by setting the same name and path with a maxAge of 0, so a change to either here
// must apply to both uses.
web::Cookie bindingCookie(std::string value, long long maxAge, bool secure) {
    web::Cookie c;
    c.name = kCookie;
    c.value = std::move(value);
    c.path = "/api/auth/oidc";
    c.maxAge = maxAge;
    c.httpOnly = true;
    c.secure = secure;
    c.sameSite = web::Cookie::SameSite::Lax;
    return c;
}

// The lockout policy's window also serves as the redeem block's length; 300 seconds matches the "5
// minutes" that retryAfterText gives for a null manager.
std::int64_t windowSeconds(const security::auth::AuthManager* auth) {
    return auth != nullptr ? auth->lockoutPolicy().windowSeconds : 300;
}

// A Brisal client gets the code as a query parameter on a loopback port, where its own listener
// reads it. The web client gets it in the URL fragment, which browsers do not send to the server,
// so the code stays out of the request for the login page.
std::string successTarget(const std::string& base, security::oidc::OidcClientKind kind, std::int32_t port,
                          const std::string& code) {
    if (kind == security::oidc::OidcClientKind::Brisal)
        return "http://127.0.0.1:" + std::to_string(port) + "/sso?code=" + security::oidc::OidcService::urlEncode(code);
    return base + "/login#sso=" + security::oidc::OidcService::urlEncode(code);
}

// Mirrors successTarget, with the error in place of the code, so a client can read both outcomes
// at the same place.
std::string errorTarget(const std::string& base, security::oidc::OidcClientKind kind, std::int32_t port,
                        const std::string& error) {
    if (kind == security::oidc::OidcClientKind::Brisal)
        return "http://127.0.0.1:" + std::to_string(port) +
               "/sso?error=" + security::oidc::OidcService::urlEncode(error);
    return base + "/login#ssoError=" + security::oidc::OidcService::urlEncode(error);
}

// Call with redeemMutex_ held. Idle entries go first; if the table is still over its ceiling, the
// least recently seen quarter goes too. With 10001 entries left, 10001 / 4 = 2500 are erased and
// 7501 stay, so the costlier second pass does not run again on the next request.
void pruneRedeemFailures(std::map<std::string, RedeemFailureEntry>& table, SteadyTime now) {
    std::erase_if(table, [now](const auto& e) { return now - e.second.lastSeen > kRedeemIdle; });
    if (table.size() <= kMaxRedeemEntries) return;
    // Holds copies of the addresses, so erasing from the table below does not disturb the list
    // being walked.
    std::vector<std::pair<SteadyTime, std::string>> ages;
    ages.reserve(table.size());
    for (const auto& [address, entry] : table) ages.emplace_back(entry.lastSeen, address);
    const auto cut = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 4);
    // Puts the oldest entries before the cut in no particular order, which is enough for erasing
    // them and cheaper than a full sort.
    std::nth_element(ages.begin(), cut, ages.end());
    for (auto it = ages.begin(); it != cut; ++it) table.erase(it->second);
}

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

}  // namespace

OidcController::OidcController(Deps deps)
    : service_(deps.oidc),
      auth_(&deps.auth),
      audit_(&deps.audit),
      workers_(std::make_unique<system_endpoints::BoundedWorkers>(2, 32)) {}

// Queued jobs hold a raw pointer to this controller, so the workers must be stopped before its
// members are destroyed.
OidcController::~OidcController() { workers_->stop(); }

// The keys must equal the handler names in the route table, which is how a route finds its method.
void OidcController::bind(ControllerHandlers& handlers) {
    handlers["status"] = web::RouteHandler::member(this, &OidcController::status);
    handlers["login"] = web::RouteHandler::member(this, &OidcController::login);
    handlers["callback"] = web::RouteHandler::member(this, &OidcController::callback);
    handlers["redeem"] = web::RouteHandler::member(this, &OidcController::redeem);
    handlers["revokeAll"] = web::RouteHandler::member(this, &OidcController::revokeAll);
}

void OidcController::audit(const std::string& user, const std::string& role, const char* action,
                           const std::string& target, const char* result, const std::string& address) const {
    audit_->log(user, role, action, target, result, address);
}

// A request that is refused is not recorded as a hit, so retrying while blocked does not add to
// the count. The key for a login looks like "oidc-login|" followed by the address.
bool OidcController::isThrottled(const char* route, const std::string& address) const {
    const std::string key = std::string("oidc-") + route + "|" + address;
    if (auth_->isRateLimited(key, kRouteLimit)) return true;
    auth_->recordRateLimitHit(key);
    return false;
}

// The work runs after the handler may have returned, so it must own what it captures and not refer
// to the handler's locals.
void OidcController::offLoop(web::ResponseCallback&& callback, std::function<web::HttpResponsePtr()> work) {
    // Shared because two paths may need it: the job when it is queued, or the 503 below when it is
    // not. Just one of them runs.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(callback));
    const bool queued = workers_->submit([reply, work = std::move(work)] {
        web::HttpResponsePtr response;
        // An exception from the work becomes a 500, so the client still gets a reply; the
        // exception's text goes to the log alone.
        try {
            response = work();
        } catch (const std::exception& e) {
            spdlog::error("[OidcController] a sign-in step failed: {}", e.what());
            response = jsonErrorReply(500, "Internal error");
        }
        (*reply)(response);
    });
    if (!queued) (*reply)(jsonErrorReply(503, "Too many sign-ins are in progress; try again shortly"));
}

// Reduces the service's errors to a few codes that can travel in a redirect URL. Kinds not listed,
// such as NotConfigured or DiscoveryUnavailable, become "server_error"; the detailed message stays
// in the log.
std::string OidcController::redirectErrorCode(security::oidc::OidcErrorKind kind) {
    switch (kind) {
        case security::oidc::OidcErrorKind::InvalidRequest:
        case security::oidc::OidcErrorKind::TokenExchangeFailed:
        case security::oidc::OidcErrorKind::InvalidIdToken: return "invalid_token";
        case security::oidc::OidcErrorKind::NotAuthorized: return "not_authorized";
        default: return "server_error";
    }
}

// Lets the base URL be joined with "/login" without a double slash. Just one slash is removed:
// "base/" gives "base", but "base//" gives "base/". Empty text comes back unchanged.
std::string OidcController::trimOneTrailingSlash(std::string text) {
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Enough of a hand-off code to match the audit record of its issue with that of its redemption,
// without writing the full code. A code of eight characters or fewer comes back whole.
std::string OidcController::codePrefix(const std::string& code) { return code.substr(0, 8); }

// Minutes are rounded up, so the text does not promise an earlier retry than the window allows:
// 119 gives "119 seconds", 120 gives (120 + 59) / 60 = "2 minutes", and 121 gives "3 minutes".
std::string OidcController::retryAfterText(const security::auth::AuthManager* auth) {
    if (auth == nullptr) return "5 minutes";
    const std::int64_t w = windowSeconds(auth);
    if (w < 120) return std::to_string(w) + (w == 1 ? " second" : " seconds");
    return std::to_string((w + 59) / 60) + " minutes";
}

// A missing service and an unusable one get the same answer, so the login page falls back to local
// sign-in in both cases and needs no error handling of its own.
void OidcController::status(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (isOptions(req)) return callback(web::HttpResponse::newResponse(200));
    security::oidc::OidcService* service = service_;
    if (service != nullptr && service->isUsable()) {
        const auto config = service->currentConfig();
        return callback(web::HttpResponse::newJsonResponse(json{
            {"enabled", true}, {"displayName", config.displayName}, {"loginPresentation", config.loginPresentation}}));
    }
    callback(web::HttpResponse::newJsonResponse(
        json{{"enabled", false}, {"displayName", "SSO"}, {"loginPresentation", "local"}}));
}

// The request is validated on the calling thread, so bad input costs no worker; the call to
// beginLogin, which may have to reach the provider, is queued.
void OidcController::login(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const std::string address = req->peerAddress();
    security::oidc::OidcService* service = service_;
    if (service == nullptr) return callback(jsonErrorReply(503, "SSO is not configured"));
    // Comes before the parameters are read, so malformed requests count against the address too.
    if (isThrottled("login", address)) {
        spdlog::warn("[OidcController] /login blocked for IP {} (rate limited)", address);
        return callback(jsonErrorReply(429, "Too many sign-in attempts. Try again in " + retryAfterText(auth_) + "."));
    }
    std::string client = req->getParameter("client");
    if (client.empty()) client = "web";
    security::oidc::OidcClientKind kind = security::oidc::OidcClientKind::Web;
    std::int32_t port = 0;
    if (client == "brisal") {
        kind = security::oidc::OidcClientKind::Brisal;
        const std::string text = req->getParameter("brisalPort");
        if (text.empty()) return callback(jsonErrorReply(400, "brisalPort is required for client=brisal"));
        try {
            std::size_t used = 0;
            const long long value = std::stoll(text, &used, 10);
            // std::stoll stops at the first character it cannot use: "80abc" yields 80 with used
            // at 2, not 5, and is refused here. The exception thrown joins the ones std::stoll
            // raises itself, so text, overflow and trailing characters all end in the same 400.
            if (used != text.size() || value < INT32_MIN || value > INT32_MAX) throw std::out_of_range("port");
            port = static_cast<std::int32_t>(value);
        } catch (const std::exception&) {
            return callback(jsonErrorReply(400, "brisalPort must be an integer"));
        }
    } else if (client != "web") {
        return callback(jsonErrorReply(400, "client must be 'web' or 'brisal'"));
    }
    // Goes to beginLogin unchanged; callback later passes the login result's challenge to
    // issueHandoff, and redeem supplies the verifier.
    const std::string challenge = req->getParameter("handoffChallenge");
    const bool secure = req->isSecure();
    offLoop(std::move(callback), [this, service, kind, port, challenge, secure, address]() -> web::HttpResponsePtr {
        auto started = service->beginLogin(kind, port, challenge);
        if (!started) {
            audit("anonymous", "", "SSO_LOGIN_FAILURE", "begin_login", "failure", address);
            spdlog::warn("[OidcController] beginLogin failed: {}", started.error().message);
            // The client learns just the broad class of failure; the service's message was logged
            // above.
            switch (started.error().kind) {
                case security::oidc::OidcErrorKind::NotConfigured:
                case security::oidc::OidcErrorKind::DiscoveryUnavailable:
                    return jsonErrorReply(503, "SSO is not available");
                case security::oidc::OidcErrorKind::InvalidRequest: return jsonErrorReply(400, "Invalid request");
                default: return jsonErrorReply(500, "Internal error");
            }
        }
        auto reply = redirectTo(started.value().authorizationUrl);
        // The browser has 300 seconds to come back from the provider before it discards the
        // binding, and callback then has none to pass to completeLogin.
        reply->addCookie(bindingCookie(started.value().binding, 300, secure));
        return reply;
    });
}

// A browser, not a script, lands here, so once the work has started the handled outcomes are
// redirects to a page that can show them; the JSON replies are for a missing service, throttling,
// a full queue or an exception.
void OidcController::callback(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const std::string address = req->peerAddress();
    security::oidc::OidcService* service = service_;
    if (service == nullptr) return callback(jsonErrorReply(503, "SSO is not configured"));
    if (isThrottled("callback", address)) {
        spdlog::warn("[OidcController] /callback blocked for IP {} (rate limited)", address);
        return callback(jsonErrorReply(429, "Too many sign-in attempts. Try again in " + retryAfterText(auth_) + "."));
    }
    const bool secure = req->isSecure();
    const std::string error = req->getParameter("error");
    const std::string stateParam = req->getParameter("state");
    const std::string code = req->getParameter("code");
    const std::string binding = req->getCookie(kCookie);
    // Copies the request's values into the job, which may run after this handler has returned.
    offLoop(std::move(callback), [=, this]() -> web::HttpResponsePtr {
        const std::string base = trimOneTrailingSlash(service->currentConfig().publicBaseUrl);
        // The binding belongs to one sign-in attempt. Wrap any new redirect in this too, or a used
        // binding stays in the browser until it expires.
        const auto clearing = [secure](web::HttpResponsePtr reply) {
            reply->addCookie(bindingCookie("", 0, secure));
            return reply;
        };
        // No login result exists yet, so the client kind and port are unknown and the redirect
        // goes to the web login page. The provider's own error text is logged, while the client
        // gets the fixed "access_denied".
        if (!error.empty()) {
            audit("anonymous", "", "SSO_LOGIN_FAILURE", "access_denied", "failure", address);
            spdlog::warn("[OidcController] IdP callback carried error='{}'", error);
            return clearing(redirectTo(errorTarget(base, security::oidc::OidcClientKind::Web, 0, "access_denied")));
        }
        auto done = service->completeLogin(stateParam, code, binding);
        if (!done) {
            const std::string e = redirectErrorCode(done.error().kind);
            audit("anonymous", "", "SSO_LOGIN_FAILURE", e, "failure", address);
            spdlog::warn("[OidcController] completeLogin failed ({}): {}", e, done.error().message);
            return clearing(redirectTo(errorTarget(base, security::oidc::OidcClientKind::Web, 0, e)));
        }
        const security::oidc::OidcLoginResult& r = done.value();
        // From here the result names the client, so refusals go back to the one that began the
        // sign-in. The audit record keeps the exact reason, but the user sees "not_authorized" for
        // each of them.
        const auto refuse = [&](const char* target) {
            audit(r.username, r.role, "SSO_LOGIN_FAILURE", target, "failure", address);
            return clearing(redirectTo(errorTarget(base, r.clientKind, r.brisalPort, "not_authorized")));
        };
        // Checked before registerFederatedUser, so a reserved name is not registered as a
        // federated account.
        if (security::auth::isReservedAccountName(r.username)) {
            spdlog::warn("[OidcController] SSO user '{}' refused: the name is reserved.", r.username);
            return refuse("reserved_username");
        }
        security::auth::AuthManager* auth = auth_;
        // Registration must succeed before a token is issued; otherwise a provider account could
        // sign in under the name of an existing local user.
        if (!auth->registerFederatedUser(r.username)) {
            spdlog::warn("[OidcController] SSO user '{}' refused: a local account has that name.", r.username);
            return refuse("name_collides_with_local_user");
        }
        const auto token = auth->issueTokenFor(r.username, r.role);
        if (!token) {
            spdlog::warn("[OidcController] issueTokenFor failed for user '{}' role '{}'", r.username, r.role);
            return refuse("not_authorized");
        }
        // Started after the access token has been issued, so a refused sign-in leaves no refresh
        // chain behind.
        const std::string refresh = auth->issueRefreshChain(r.username, r.role, "oidc");
        // The tokens go to the service and just the code that stands for them goes into the
        // redirect, which keeps them out of browser history and of logs that record URLs.
        const std::string handoffCode =
            service->issueHandoff(security::oidc::OidcHandoff{*token, r.username, r.role, refresh}, r.handoffChallenge);
        audit(r.username, r.role, "SSO_LOGIN_SUCCESS", codePrefix(handoffCode), "success", address);
        spdlog::info("[OidcController] SSO login succeeded for user '{}' (role '{}')", r.username, r.role);
        return clearing(redirectTo(successTarget(base, r.clientKind, r.brisalPort, handoffCode)));
    });
}

// Checks run in order of cost: the block on the address, then transport, then the body, and last
// the code itself. The mutex is held just around the table, not while the service or the audit log
// is called.
void OidcController::redeem(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (isOptions(req)) return callback(web::HttpResponse::newResponse(200));
    const std::string address = req->peerAddress();
    security::oidc::OidcService* service = service_;
    if (service == nullptr) return callback(jsonErrorReply(503, "SSO is not configured"));
    security::auth::AuthManager* auth = auth_;
    {
        std::lock_guard lock(redeemMutex_);
        const SteadyTime now = std::chrono::steady_clock::now();
        // Must come before the reference below is taken, since pruning may erase the very entry it
        // would refer to.
        pruneRedeemFailures(redeemFailures_, now);
        auto& entry = redeemFailures_[address];
        // Updated for blocked attempts as well, so an address that keeps trying does not become
        // idle and lose its count. windowStart is left alone, so those attempts do not lengthen
        // the block.
        entry.lastSeen = now;
        // The block runs from the first failure counted. With a window of 300 seconds and ten
        // failures since second 0, an attempt at second 299 gets a 429; one at second 300 resets
        // the count and goes on.
        if (entry.failures >= kRedeemFailureLimit) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.windowStart).count();
            if (elapsed < windowSeconds(auth)) {
                spdlog::warn("[OidcController] Redeem blocked for IP {} (rate limited)", address);
                return callback(jsonErrorReply(429, "Too many attempts. Try again in " + retryAfterText(auth) + "."));
            }
            entry.failures = 0;
            entry.windowStart = now;
        }
    }
    // The hand-off carries fresh tokens: never across a network in clear.
    if (!req->isSecure() && !security::auth::isLoopbackAddress(address))
        return callback(jsonErrorReply(403, "Redeeming a sign-in needs HTTPS"));
    const auto body = req->jsonObject();
    if (!body) return callback(jsonErrorReply(400, "Invalid JSON body"));
    const auto code = body->is_object() ? body->find("code") : body->end();
    if (!body->is_object() || code == body->end() || !code->is_string())
        return callback(jsonErrorReply(400, "Missing code"));
    const std::string codeText = code->get<std::string>();
    std::string verifier;
    // The verifier is optional here: if it is missing or not a string, it stays empty and
    // redeemHandoff decides whether that is acceptable.
    if (const auto v = body->find("verifier"); v != body->end() && v->is_string()) verifier = v->get<std::string>();

    // Counts a failure and answers 401. Requests refused earlier for transport or a malformed body
    // do not reach this, so they do not count. The client gets the same text for both causes;
    // `why` goes to the log alone.
    const auto failed = [&](const std::string& why) {
        {
            std::lock_guard lock(redeemMutex_);
            // Looked up afresh because the lock was released in between, and another request may
            // have erased the entry.
            auto& entry = redeemFailures_[address];
            const SteadyTime now = std::chrono::steady_clock::now();
            // The first failure opens the window that the block is later measured against.
            if (entry.failures == 0) entry.windowStart = now;
            ++entry.failures;
            entry.lastSeen = now;
        }
        audit("anonymous", "", "SSO_REDEEM_FAILURE", codePrefix(codeText), "failure", address);
        spdlog::warn("[OidcController] Redeem failed for IP {}{}", address, why);
        callback(jsonErrorReply(401, "invalid or expired code"));
    };
    auto handoff = service->redeemHandoff(codeText, verifier);
    if (!handoff) return failed("");
    // Tokens revoked (or made unusable) since the callback are not handed out.
    const auto claims = auth->verifyToken(handoff->token);
    if (!claims) return failed(": the sign-in's token no longer verifies");
    {
        // A successful redemption clears the address's earlier failures, so occasional mistakes do
        // not add up to a block.
        std::lock_guard lock(redeemMutex_);
        redeemFailures_.erase(address);
    }
    audit(handoff->username, handoff->role, "SSO_REDEEM_SUCCESS", codePrefix(codeText), "success", address);
    spdlog::info("[OidcController] Redeemed SSO handoff code for user '{}'", handoff->username);
    auth->rememberKnownAddress(handoff->username, address);
    // Taken from the token's own expiry, not from its full lifetime, because time has passed since
    // callback issued it: a token good for 3600 seconds and redeemed 20 seconds later reports
    // about 3580.
    const auto expiresIn =
        std::chrono::duration_cast<std::chrono::seconds>(claims->expiresAt - std::chrono::system_clock::now()).count();
    callback(web::HttpResponse::newJsonResponse(json{{"token", handoff->token},
                                                     {"refreshToken", handoff->refreshToken},
                                                     {"username", handoff->username},
                                                     {"role", handoff->role},
                                                     {"expiresInSeconds", expiresIn}}));
}

// Needs auth_ but not the OIDC service, so federated sessions can be ended even when single
// sign-on is not configured.
void OidcController::revokeAll(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (isOptions(req)) return callback(web::HttpResponse::newResponse(200));
    // Read after the OPTIONS answer, since a preflight request carries no credentials to take an
    // identity from.
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    auth_->revokeAllFederatedTokens();
    audit(caller.username, caller.role, "SSO_REVOKE_ALL", "all-federated-sessions", "success", req->peerAddress());
    spdlog::info("[OidcController] All federated SSO sessions revoked by '{}'", caller.username);
    callback(web::HttpResponse::newJsonResponse(json{{"revoked", true}}));
}

}  // namespace arvane::api
