/*
 * Answers the REST calls that read and change the OPC UA server's settings, report its live status
 * and decide on client certificates. Calls that change something are bound through saves_, the
 * reads directly. A settings save goes through parse, validate, store, audit and then an engine
 * restart, so a refused body leaves both the stored section and the running server as they were.
 * Without an engine the settings can still be read and saved, while status and certificate calls
 * answer 503. Both certificate verdicts meet in one method that has the engine act first, then
 * audits and describes the effect.
 */
#include "api/opcua_server/OpcUaServerController.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "api/RequestAuth.h"
#include "core/config/ConfigService.h"
#include "opcua_server/OpcUaServerConfig.h"
#include "opcua_server/OpcUaServerEngine.h"
#include "opcua_server/OpcUaTrustStore.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using nlohmann::json;
using opcua_server::OpcUaServerConfig;

namespace {

constexpr const char* kNotWired = "OPC-UA server engine not wired";

// Starts from an explicit array, so an empty error list becomes [] and not null and a client can
// loop over "problems" without a check.
json errorsJson(const std::vector<opcua_server::OpcUaServerConfigError>& errors) {
    json out = json::array();
    for (const auto& e : errors) out.push_back({{"path", e.path}, {"message", e.message}});
    return out;
}

}  // namespace

// The keys are the handler names listed in kOpcUaServerRoutes; a renamed handler has to change in
// both places.
void OpcUaServerController::bind(ControllerHandlers& handlers) {
    handlers["getConfig"] = web::RouteHandler::member(this, &OpcUaServerController::getConfig);
    // Settings saves and certificate verdicts share saves_, so they are limited together and give
    // the same text when too many wait.
    static constexpr const char* kBusy = "Too many OPC UA server changes are waiting; try again shortly";
    handlers["putConfig"] = saves_.run(web::RouteHandler::member(this, &OpcUaServerController::putConfig), kBusy);
    handlers["getStatus"] = web::RouteHandler::member(this, &OpcUaServerController::getStatus);
    handlers["listClientCertificates"] =
        web::RouteHandler::member(this, &OpcUaServerController::listClientCertificates);
    handlers["acceptClientCertificate"] =
        saves_.run(web::RouteHandler::member(this, &OpcUaServerController::acceptClientCertificate), kBusy);
    handlers["rejectClientCertificate"] =
        saves_.run(web::RouteHandler::member(this, &OpcUaServerController::rejectClientCertificate), kBusy);
}

void OpcUaServerController::getStatus(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    if (!deps_.engine) return cb(jsonErrorReply(503, kNotWired));
    // One copy of the status feeds the whole reply, so the fields belong to the same moment.
    const auto s = deps_.engine->status();
    cb(web::HttpResponse::newJsonResponse({{"running", s.running},
                                           {"port", s.port},
                                           {"sessionCount", s.sessionCount},
                                           {"nodeCount", s.nodeCount},
                                           {"securityMode", s.securityMode},
                                           {"allowAnonymous", s.allowAnonymous}}));
}

void OpcUaServerController::getConfig(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        const auto document = deps_.config.document();
        const auto it = document->find("opcuaServer");
        // A project without the section is parsed as an empty object, so there is still a config
        // to show. Parse errors do not fail the call; they travel beside the config, which lets a
        // damaged section be displayed and corrected.
        const auto parsed = OpcUaServerConfig::parse(it != document->end() ? *it : json::object());
        cb(web::HttpResponse::newJsonResponse(
            {{"config", parsed.config.toJson()}, {"problems", errorsJson(parsed.errors)}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

void OpcUaServerController::putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = req->jsonObject();
    if (!body) return cb(jsonErrorReply(400, "Body must be valid JSON"));
    const auto parsed = OpcUaServerConfig::parse(*body);
    if (!parsed.errors.empty())
        return cb(web::HttpResponse::newJsonResponse(
            {{"error", "Invalid opcuaServer configuration"}, {"problems", errorsJson(parsed.errors)}}, 400));
    // Only a config that is meant to run has to be startable. With enabled false, settings that
    // fail validate are still stored, so an unfinished setup can be saved switched off; the same
    // body with enabled true gets 400 and the reasons.
    if (parsed.config.enabled) {
        std::vector<std::string> reasons;
        if (!parsed.config.validate(&reasons))
            return cb(web::HttpResponse::newJsonResponse(
                {{"error", "Configuration cannot be started"}, {"reasons", reasons}}, 400));
    }
    try {
        // Replaces the whole section with the parsed config as toJson writes it, not with the
        // request body; nothing is merged from the old section. If this throws, the call ends
        // before the audit entry and before the engine is touched.
        deps_.config.update([&](json& document) {
            document["opcuaServer"] = parsed.config.toJson();
            return true;
        });
    } catch (const std::exception& e) {
        return cb(jsonErrorReply(500, e.what()));
    }
    // "success" refers to the save alone: the entry is written before the engine is tried, so a
    // failed start does not alter it.
    deps_.audit.log(caller.username, caller.role, "OPCUA_SERVER_CONFIG_CHANGE", "opcuaServer", "success",
                    req->peerAddress());
    json reply{{"saved", true}};
    if (!deps_.engine) {
        reply["applied"] = false;
        reply["applyError"] = "OPC-UA server engine is not wired on this gateway build.";
    } else {
        // Stopping comes first in both cases: a disabled config must take the server down, and an
        // enabled one must not be started over a server still using the old settings.
        deps_.engine->stop();
        // With enabled false the left side is already true, so start is skipped and applied is
        // true, because stopped is the wanted state. With enabled true, applied is what start
        // returns, and false still goes out with saved true.
        const bool applied = !parsed.config.enabled || deps_.engine->start(parsed.config);
        reply["applied"] = applied;
        if (!applied)
            reply["applyError"] =
                "Configuration was saved but the server failed to start with it — see the Kordo log ([OpcUaServer]) "
                "for details.";
    }
    cb(web::HttpResponse::newJsonResponse(reply));
}

void OpcUaServerController::listClientCertificates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (!deps_.engine) return cb(jsonErrorReply(503, kNotWired));
    const std::string& state = req->getParameter("state");
    std::vector<opcua_server::TrustStoreEntry> entries;
    // An empty state means no filter. A state that does not parse is refused rather than treated
    // as no filter, so a misspelt one cannot pass for the full list.
    if (!state.empty()) {
        const auto parsed = opcua_server::parseClientCertificateState(state);
        if (!parsed) return cb(jsonErrorReply(400, "'state' must be one of: quarantined, trusted, rejected"));
        entries = deps_.engine->listClientCertificates(*parsed);
    } else {
        entries = deps_.engine->listClientCertificates();
    }
    json list = json::array();
    for (const auto& e : entries)
        list.push_back({{"fingerprintSha256", e.fingerprintSha256},
                        {"subject", e.subject},
                        {"applicationUri", e.applicationUri},
                        {"state", opcua_server::clientCertificateStateName(e.state)},
                        {"firstSeenEpochMs", e.firstSeenEpochMs},
                        {"lastSeenEpochMs", e.lastSeenEpochMs},
                        {"attemptCount", e.attemptCount}});
    cb(web::HttpResponse::newJsonResponse({{"certificates", list}}));
}

// Shared body of accept and reject. The engine reports through its return value whether it knows
// the fingerprint and through effect what happened to the server; an unknown fingerprint ends in
// 404 without an audit entry.
void OpcUaServerController::verdict(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& fp,
                                    bool accept) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!deps_.engine) return cb(jsonErrorReply(503, kNotWired));
    opcua_server::ClientCertificateVerdictEffect effect;
    const bool known = accept ? deps_.engine->acceptClientCertificate(fp, &effect)
                              : deps_.engine->rejectClientCertificate(fp, &effect);
    if (!known) return cb(jsonErrorReply(404, "No such quarantined/known certificate"));
    deps_.audit.log(caller.username, caller.role, accept ? "OPCUA_CLIENT_CERT_ACCEPTED" : "OPCUA_CLIENT_CERT_REJECTED",
                    fp, "success", req->peerAddress());
    json reply{{"fingerprintSha256", fp}, {"state", accept ? "trusted" : "rejected"}};
    if (accept) {
        reply["serverRestarted"] = effect.serverRestarted;
        // serverRunning is tested first because a stopped server also has nothing to restart;
        // testing serverRestarted first would report that normal case as a failed restart.
        reply["message"] =
            !effect.serverRunning ? "Trusted: the OPC UA server admits it once it runs."
            : effect.serverRestarted
                ? "Trusted: the OPC UA server restarted to admit it, which closed every open session; clients reconnect."
                : "Trusted, but the OPC UA server did not restart — see the Kordo log ([OpcUaServer]).";
    } else {
        // The counts appear both as fields and in the text: 2 channels and 1 session read "2
        // secure channel(s) and 1 session(s)". A server that is not running gets its own wording
        // instead of zeros.
        reply["closedChannels"] = effect.closedChannels;
        reply["closedSessions"] = effect.closedSessions;
        reply["message"] =
            !effect.serverRunning
                ? "Rejected: the OPC UA server is not running; it refuses this certificate when it starts."
                : "Rejected: " + std::to_string(effect.closedChannels) + " secure channel(s) and " +
                      std::to_string(effect.closedSessions) +
                      " session(s) using this certificate were closed, and its new connections are refused.";
    }
    cb(web::HttpResponse::newJsonResponse(reply));
}

// fp is the {1} part of the route's path. cb has a name here, so it needs std::move to be passed
// on as an rvalue.
void OpcUaServerController::acceptClientCertificate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                    const std::string& fp) {
    verdict(req, std::move(cb), fp, true);
}

void OpcUaServerController::rejectClientCertificate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                    const std::string& fp) {
    verdict(req, std::move(cb), fp, false);
}

}  // namespace arvane::api
