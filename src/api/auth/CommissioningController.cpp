#include "api/auth/CommissioningController.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "api/auth/AccountNames.h"
#include "api/auth/AuthCrypto.h"
#include "api/auth/AuthHttp.h"
#include "api/auth/AuthManager.h"
#include "api/auth/Loopback.h"

namespace arvane::api {

using nlohmann::json;
using std::chrono::nanoseconds;

AuthManager* CommissioningController::auth_ = nullptr;
AuditLogger* CommissioningController::audit_ = nullptr;

namespace {

constexpr auto kFailureWindow = std::chrono::seconds(300);
constexpr auto kAttemptLifetime = std::chrono::seconds(600);
constexpr std::size_t kMaxAttemptEntries = 10000;
constexpr std::int64_t kTokenLifetimeSeconds = 86400;

struct CommissioningAttempt {
    std::int32_t failures = 0;
    MonoTime windowStart{};
    MonoTime lastFailure{};
};

struct ProcessState {
    std::mutex clockMutex;
    std::function<MonoTime()> clock;

    std::mutex tokenMutex;
    std::string token;
    bool present = false;
    MonoTime setAt{};

    std::mutex attemptMutex;
    std::unordered_map<std::string, CommissioningAttempt> attempts;
};

ProcessState& state() {
    static ProcessState s;
    return s;
}

MonoTime now() {
    auto& s = state();
    std::lock_guard lock(s.clockMutex);
    return s.clock ? s.clock() : std::chrono::steady_clock::now();
}

void pruneCommissioningAttempts(MonoTime at) {
    auto& table = state().attempts;
    for (auto it = table.begin(); it != table.end();)
        it = at - it->second.lastFailure > kAttemptLifetime ? table.erase(it) : std::next(it);
    if (table.size() <= kMaxAttemptEntries) return;
    std::vector<std::pair<MonoTime, std::string>> items;
    items.reserve(table.size());
    for (const auto& [address, a] : table) items.emplace_back(a.lastFailure, address);
    const std::size_t quarter = items.size() / 4;
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(quarter - 1), items.end());
    for (std::size_t i = 0; i < quarter; ++i) table.erase(items[i].second);
}

web::HttpResponsePtr commissioningReply(const json& body, int status) {
    static constexpr int kAllowed[] = {200, 201, 400, 401, 409, 429, 503};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), status) == std::end(kAllowed)) status = 500;
    auto reply = web::HttpResponse::newJsonResponse(body, status);
    reply->addHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr commissioningErrorReply(int status, const std::string& code, const std::string& text) {
    return commissioningReply(json{{"error", text}, {"code", code}}, status);
}

std::string bodyText(const web::HttpRequest& req, const char* key) {
    const auto body = req.jsonObject();
    if (!body || !body->is_object()) return {};
    const auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string commissioningDecisionCode(CommissioningDecision d) {
    switch (d) {
        case CommissioningDecision::Allowed: return "COMMISSIONING_ALLOWED";
        case CommissioningDecision::Closed: return "COMMISSIONING_CLOSED";
        case CommissioningDecision::TokenRequired: return "COMMISSIONING_TOKEN_REQUIRED";
        case CommissioningDecision::TokenUnavailable: return "COMMISSIONING_TOKEN_UNAVAILABLE";
        case CommissioningDecision::TokenExpired: return "COMMISSIONING_TOKEN_EXPIRED";
        case CommissioningDecision::TooManyAttempts: return "COMMISSIONING_TOO_MANY_ATTEMPTS";
        default: return "COMMISSIONING_TOKEN_INVALID";
    }
}

int commissioningDecisionStatus(CommissioningDecision d) {
    switch (d) {
        case CommissioningDecision::Allowed: return 200;
        case CommissioningDecision::Closed: return 409;
        case CommissioningDecision::TokenUnavailable: return 503;
        case CommissioningDecision::TooManyAttempts: return 429;
        default: return 401;
    }
}

std::string commissioningDecisionMessage(CommissioningDecision d) {
    switch (d) {
        case CommissioningDecision::Allowed: return "Commissioning permitted.";
        case CommissioningDecision::Closed:
            return "This Kordo has already been commissioned. Sign in instead; an administrator can create further "
                   "accounts.";
        case CommissioningDecision::TokenRequired:
            return "Commissioning from a remote address requires the one-time token from arvane_first_boot.txt in "
                   "Kordo's data directory.";
        case CommissioningDecision::TokenUnavailable:
            return "No commissioning token is available on this Kordo, so remote commissioning is refused. Commission "
                   "from Kordo host itself.";
        case CommissioningDecision::TokenExpired:
            return "The commissioning token has expired. Restart Kordo to generate a new one in arvane_first_boot.txt, "
                   "or commission from Kordo's own host, where no token is required.";
        case CommissioningDecision::TooManyAttempts:
            return "Too many failed commissioning attempts from this address. Try again in 5 minutes.";
        default: return "The commissioning token is not valid.";
    }
}

CommissioningDecision decideCommissioning(bool closed, const CommissioningRequestContext& c,
                                          const std::string& storedToken) {
    if (closed) return CommissioningDecision::Closed;
    if (c.loopback && !c.forwarded) return CommissioningDecision::Allowed;
    if (c.recentFailures > 4) return CommissioningDecision::TooManyAttempts;
    if (storedToken.empty()) return CommissioningDecision::TokenUnavailable;
    if (c.suppliedToken.empty()) return CommissioningDecision::TokenRequired;
    if (c.tokenAgeSeconds > kTokenLifetimeSeconds - 1) return CommissioningDecision::TokenExpired;
    return authcrypto::constantTimeEquals(c.suppliedToken, storedToken) ? CommissioningDecision::Allowed
                                                                        : CommissioningDecision::TokenInvalid;
}

int checkFirstAdminCredentials(const std::string& username, const std::string& password,
                               std::size_t minPasswordLength) {
    if (const int code = validateAccountName(username); code != 0) return code;
    if (password.empty() || password.size() < minPasswordLength) return 5;
    if (password == username) return 6;
    return 0;
}

bool hasForwardingHeader(const web::HttpRequest& req) {
    for (const char* name : {"x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "x-forwarded-port",
                             "x-real-ip", "forwarded"})
        if (!req.getHeader(name).empty()) return true;
    return false;
}

bool commissioningOpen(const AuthManager* auth) {
    return auth && auth->userCount() == 0 && !auth->usersFileCorrupt();
}

void setCommissioningToken(std::string token) {
    const MonoTime at = now();
    auto& s = state();
    std::lock_guard lock(s.tokenMutex);
    s.token = std::move(token);
    s.present = !s.token.empty();
    if (s.present) s.setAt = at;
}

void clearCommissioningToken() {
    auto& s = state();
    std::lock_guard lock(s.tokenMutex);
    s.token.clear();
    s.present = false;
}

void recordCommissioningFailure(const std::string& address) {
    const MonoTime at = now();
    auto& s = state();
    std::lock_guard lock(s.attemptMutex);
    pruneCommissioningAttempts(at);
    auto& entry = s.attempts[address];
    if (at - entry.windowStart > nanoseconds(299'999'999'999) || entry.failures == 0) {
        entry.windowStart = at;
        entry.failures = 1;
    } else {
        ++entry.failures;
    }
    entry.lastFailure = at;
}

namespace commissioning_testing {
void setClock(std::function<MonoTime()> clock) {
    auto& s = state();
    std::lock_guard lock(s.clockMutex);
    s.clock = std::move(clock);
}
void reset() {
    clearCommissioningToken();
    auto& s = state();
    std::lock_guard lock(s.attemptMutex);
    s.attempts.clear();
}
std::size_t attemptEntries() {
    auto& s = state();
    std::lock_guard lock(s.attemptMutex);
    return s.attempts.size();
}
}  // namespace commissioning_testing

void CommissioningController::wire(const core::KordoServices& services, const ControllerConfig&) {
    setServices(services.authManager, services.auditLogger);
}

void CommissioningController::setServices(AuthManager* auth, AuditLogger* audit) {
    auth_ = auth;
    audit_ = audit;
}

void CommissioningController::getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const bool open = commissioningOpen(auth_);
    json body{{"commissioned", !open}};
    if (auth_ && auth_->usersFileCorrupt()) body["usersFileCorrupt"] = true;
    if (open) {
        body["tokenRequired"] = !isLoopbackAddress(req->peerAddress()) || hasForwardingHeader(*req);
        body["minPasswordLength"] = auth_->minPasswordLength();
    }
    callback(commissioningReply(body, 200));
}

void CommissioningController::createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const std::string address = req->peerAddress();
    auto auditRow = [&](const std::string& result, const std::string& target) {
        auth_http::audit(audit_, "(anonymous)", "(none)", "COMMISSION_GATEWAY", target, result, address);
    };
    if (!auth_)
        return callback(commissioningErrorReply(503, "AUTH_UNAVAILABLE", "Authentication is not initialized on this Kordo."));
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
    auto& s = state();
    CommissioningRequestContext context;
    context.loopback = isLoopbackAddress(address);
    context.forwarded = hasForwardingHeader(*req);
    context.suppliedToken = req->getHeader("x-arvane-commissioning-token");
    const MonoTime at = now();
    {
        std::lock_guard lock(s.tokenMutex);
        context.tokenAgeSeconds =
            s.present ? std::chrono::duration_cast<std::chrono::seconds>(at - s.setAt).count() : -1;
    }
    {
        std::lock_guard lock(s.attemptMutex);
        pruneCommissioningAttempts(at);
        if (const auto it = s.attempts.find(address); it != s.attempts.end()) {
            if (at - it->second.windowStart > nanoseconds(299'999'999'999)) s.attempts.erase(it);
            else context.recentFailures = it->second.failures;
        }
    }
    if (context.suppliedToken.empty()) context.suppliedToken = bodyText(*req, "token");
    std::string storedToken;
    {
        std::lock_guard lock(s.tokenMutex);
        storedToken = s.token;
    }
    const bool closed = auth_->userCount() != 0 || auth_->usersFileCorrupt();
    const CommissioningDecision decision = decideCommissioning(closed, context, storedToken);
    if (decision != CommissioningDecision::Allowed) {
        if (decision == CommissioningDecision::TokenRequired || decision == CommissioningDecision::TokenInvalid ||
            decision == CommissioningDecision::TokenExpired)
            recordCommissioningFailure(address);
        const std::string code = commissioningDecisionCode(decision);
        spdlog::warn("[Commissioning] Refused a first-admin request from {} ({}).", address, code);
        auditRow("failure", code);
        return callback(commissioningErrorReply(commissioningDecisionStatus(decision), code,
                                                commissioningDecisionMessage(decision)));
    }
    const std::string username = bodyText(*req, "username");
    const std::string password = bodyText(*req, "password");
    const std::size_t minLength = auth_->minPasswordLength();
    if (const int problem = checkFirstAdminCredentials(username, password, minLength); problem != 0)
        return callback(commissioningErrorReply(400, "COMMISSIONING_CREDENTIALS_INVALID",
                                                credentialProblemMessage(problem, minLength)));
    if (auth_->addFirstUser(username, password, "Admin")) {
        clearCommissioningToken();
        spdlog::warn(
            "[Commissioning] Kordo commissioned from {} — administrator '{}' created. Delete arvane_first_boot.txt "
            "from the data directory; its token is now inert.",
            address, username);
        if (!req->isSecure() && !isLoopbackAddress(address)) {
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
    if (auth_->userCount() != 0) {
        const std::string code = commissioningDecisionCode(CommissioningDecision::Closed);
        spdlog::warn("[Commissioning] Refused a first-admin request from {} ({}): another request created the first "
                     "account first.",
                     address, code);
        auditRow("failure", code);
        return callback(commissioningErrorReply(409, code, commissioningDecisionMessage(CommissioningDecision::Closed)));
    }
    spdlog::error("[Commissioning] Could not create the first administrator '{}'.", username);
    auditRow("failure", "addUser");
    callback(commissioningErrorReply(500, "COMMISSIONING_FAILED",
                                     "The administrator account could not be created. Check Kordo log."));
}

}  // namespace arvane::api
