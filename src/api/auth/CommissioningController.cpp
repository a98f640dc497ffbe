/*
 * Serves first-run setup: getState tells whether the gateway still waits for its first account,
 * and createFirstAdmin creates that account as an administrator. A request to create passes a
 * fixed chain: a corrupt users file stops it, decideCommissioning weighs the peer address, the
 * forwarding headers and the token, the credentials are checked, and only then is addFirstUser
 * called. Accounts are the AuthManager's; commissioning_ holds the setup token and records failed
 * tries.
 */
#include "api/auth/CommissioningController.h"

#include <algorithm>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerConfig.h"
#include "api/auth/AuthHttp.h"
#include "security/auth/AccountNames.h"
#include "security/auth/AuthManager.h"
#include "security/auth/Loopback.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Both handlers build their replies through this, errors included. A status outside the list goes
// out as 500, so 403 would arrive as 500 until it is added; 500 itself needs no entry.
web::HttpResponsePtr commissioningReply(const json& body, int status) {
    static constexpr int kAllowed[] = {200, 201, 400, 401, 409, 429, 503};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), status) == std::end(kAllowed)) status = 500;
    auto reply = web::HttpResponse::newJsonResponse(body, status);
    // Keeps a cache from answering with "not commissioned" after the first account exists.
    reply->addHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr commissioningErrorReply(int status, const std::string& code, const std::string& text) {
    return commissioningReply(json{{"error", text}, {"code", code}}, status);
}

// Takes strings only; a number, a null or a missing member reads as empty and is left to the later
// checks.
std::string bodyText(const web::HttpRequest& req, const char* key) {
    const auto body = req.jsonObject();
    if (!body || !body->is_object()) return {};
    const auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One non-empty header is enough and its value is not looked at. Behind a proxy on the same
// machine the peer address is loopback for remote clients too, and these headers are what gives
// that away.
bool hasForwardingHeader(const web::HttpRequest& req) {
    for (const char* name :
         {"x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "x-forwarded-port", "x-real-ip", "forwarded"})
        if (!req.getHeader(name).empty()) return true;
    return false;
}

void CommissioningController::bind(ControllerHandlers& handlers) {
    handlers["getState"] = web::RouteHandler::member(this, &CommissioningController::getState);
    // The first account is hashed and written to the users file, with its
    // sync, before the reply can say so: not on a web thread.
    handlers["createFirstAdmin"] =
        saveWorkers_.run(web::RouteHandler::member(this, &CommissioningController::createFirstAdmin),
                         "Too many first-run requests are waiting; try again shortly");
}

// Open to anyone and changes nothing. The token and password hints are added only while setup is
// open, so a commissioned gateway does not give them out.
void CommissioningController::getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const bool open = security::auth::commissioningOpen(auth_);
    json body{{"commissioned", !open}};
    if (auth_->usersFileCorrupt()) body["usersFileCorrupt"] = true;
    if (open) {
        body["tokenRequired"] = !security::auth::isLoopbackAddress(req->peerAddress()) || hasForwardingHeader(*req);
        body["minPasswordLength"] = auth_->minPasswordLength();
    }
    callback(commissioningReply(body, 200));
}

void CommissioningController::createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const std::string address = req->peerAddress();
    // Nobody is signed in during setup, so the rows carry fixed placeholders for user and role;
    // the address tells where the request came from.
    auto auditRow = [&](const std::string& result, const std::string& target) {
        auth_http::audit(audit_, "(anonymous)", "(none)", "COMMISSION_GATEWAY", target, result, address);
    };
    // Comes first because accounts that could not be read may look like no accounts at all, and
    // setup would then open on a gateway that already has an owner.
    if (auth_->usersFileCorrupt()) {
        spdlog::error(
            "[Commissioning] Refused a first-admin request from {}: the users file is corrupt. See the [AuthManager] "
            "lines in the Kordo log to recover.",
            address);
        auditRow("failure", "USERS_FILE_CORRUPT");
        return callback(commissioningErrorReply(
            503, "USERS_FILE_CORRUPT",
            "This Kordo could not read its user accounts file, so first-run setup is disabled. Restore the file from "
            "a backup; the Kordo log has the details."));
    }
    security::auth::CommissioningRequestContext context;
    context.loopback = security::auth::isLoopbackAddress(address);
    context.forwarded = hasForwardingHeader(*req);
    context.suppliedToken = req->getHeader("x-arvane-commissioning-token");
    // Has to run before decideCommissioning, which sees only what is in the context.
    commissioning_.fill(context, address);
    // The header wins; the body is read for a token only when the header is empty.
    if (context.suppliedToken.empty()) context.suppliedToken = bodyText(*req, "token");
    const std::string storedToken = commissioning_.token();
    // One account of any kind closes setup. This is an early look that two requests can both pass;
    // addFirstUser settles which of them wins.
    const bool closed = auth_->userCount() != 0 || auth_->usersFileCorrupt();
    const security::auth::CommissioningDecision decision =
        security::auth::decideCommissioning(closed, context, storedToken);
    if (decision != security::auth::CommissioningDecision::Allowed) {
        // Only trouble with the token counts against the address; a refusal because setup is
        // closed does not.
        if (decision == security::auth::CommissioningDecision::TokenRequired ||
            decision == security::auth::CommissioningDecision::TokenInvalid ||
            decision == security::auth::CommissioningDecision::TokenExpired)
            commissioning_.recordFailure(address);
        const std::string code = security::auth::commissioningDecisionCode(decision);
        spdlog::warn("[Commissioning] Refused a first-admin request from {} ({}).", address, code);
        auditRow("failure", code);
        return callback(commissioningErrorReply(security::auth::commissioningDecisionStatus(decision), code,
                                                security::auth::commissioningDecisionMessage(decision)));
    }
    const std::string username = bodyText(*req, "username");
    const std::string password = bodyText(*req, "password");
    const std::size_t minLength = auth_->minPasswordLength();
    // Checked after the decision, so a caller without the right to set up learns nothing about the
    // credentials. A rejected password leaves the token stored, and the user can simply try again.
    if (const int problem = security::auth::checkFirstAdminCredentials(username, password, minLength); problem != 0)
        return callback(commissioningErrorReply(400, "COMMISSIONING_CREDENTIALS_INVALID",
                                                security::auth::credentialProblemMessage(problem, minLength)));
    if (auth_->addFirstUser(username, password, "Admin")) {
        // Cleared only once the account exists: a failed try must not use the token up, and a
        // successful one must not leave it usable.
        commissioning_.clearToken();
        spdlog::warn(
            "[Commissioning] Kordo commissioned from {} — administrator '{}' created. Delete arvane_first_boot.txt "
            "from the data directory; its token is now inert.",
            address, username);
        // The account stays, but the clear-text password is put on record. Loopback is exempt
        // because such a request does not cross a network. A remote plain HTTP request therefore
        // gets two audit rows, "success-cleartext" and then "success".
        if (!req->isSecure() && !security::auth::isLoopbackAddress(address)) {
            spdlog::warn(
                "[Commissioning] The administrator password was submitted over PLAIN HTTP from {}. Anyone on that "
                "network path could have read it. Change it after connecting over HTTPS if this Kordo is on a shared "
                "network.",
                address);
            auditRow("success-cleartext", username);
        }
        auditRow("success", username);
        return callback(commissioningReply(json{{"commissioned", true}, {"username", username}}, 201));
    }
    // addFirstUser returned false, and the count tells why. If an account exists now, another
    // request got in first and the answer is the 409 for closed setup; if there is still none,
    // creating it failed and the answer is a 500.
    if (auth_->userCount() != 0) {
        const std::string code =
            security::auth::commissioningDecisionCode(security::auth::CommissioningDecision::Closed);
        spdlog::warn(
            "[Commissioning] Refused a first-admin request from {} ({}): another request created the first "
            "account first.",
            address, code);
        auditRow("failure", code);
        return callback(commissioningErrorReply(
            409, code, security::auth::commissioningDecisionMessage(security::auth::CommissioningDecision::Closed)));
    }
    spdlog::error("[Commissioning] Could not create the first administrator '{}'.", username);
    auditRow("failure", "addUser");
    callback(commissioningErrorReply(500, "COMMISSIONING_FAILED",
                                     "The administrator account could not be created. Check Kordo log."));
}

}  // namespace arvane::api
