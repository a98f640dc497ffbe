/*
 * Serves and changes the gateway's security settings. Reads go through readRoute, which builds the
 * answer from the configuration document, in places joined with live state. Writers answer a
 * preflight first, check caller and body, change the document inside ConfigService::update, and
 * touch the running services only after update has returned, so a failed save leaves those
 * services alone. The old value is read inside the same update, which keeps the audit text true to
 * what was replaced. Setting changes run on saveWorkers_, while chain verification has its own
 * pool.
 */
#include "api/security/SecurityProfileController.h"

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>
#include <stdexcept>

#include "api/BoundedWorkers.h"
#include "api/ConfigReplies.h"
#include "api/ControllerRegistry.h"
#include "api/RequestAuth.h"
#include "api/RequestWorkers.h"
#include "core/config/ConfigService.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "settings/HardenedProfilePlan.h"
#include "settings/HttpsListenerState.h"
#include "settings/SecurityLiveState.h"
#include "signatures/TamperEvidentAuditLog.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// 0 while the server has no HTTPS listener.
std::uint16_t boundHttpsPort(const settings::HttpsListenerState& https) { return https.boundPort(); }

// These fixed texts are what a client sees on a 500; the exception's own text goes to the log.
constexpr const char* kReadFailed = "Could not read the configuration";
constexpr const char* kSaveFailed = "Could not save the configuration";
constexpr const char* kAdminOnly = "Only an Admin can change this setting. Nothing was changed.";

// The role is compared exactly, so "admin" in lower case does not count.
bool isAdmin(const security::auth::TokenClaims& caller) { return caller.role == "Admin"; }

const char* onOff(bool value) { return value ? "on" : "off"; }

// Returns a reference into the document, so writing through it changes the document itself. A
// missing key is created, and a section holding anything but an object is replaced by an empty
// one, which lets callers assign keys without checking the type first.
json& objectSection(json& document, const char* key) {
    json& section = document[key];
    if (!section.is_object()) section = json::object();
    return section;
}

}  // namespace

// A pool for saves is created only when the dependencies bring none, and saveWorkers_ points at
// whichever is in use. Members are initialised in the order the class declares them, so services_
// must be declared before the pointers taken from it, and ownSaveWorkers_ before saveWorkers_.
SecurityProfileController::SecurityProfileController(Deps deps)
    : services_(std::move(deps)),
      config_(&services_.configService),
      live_(&services_.securityLiveState),
      verifyWorkers_(std::make_unique<system_endpoints::BoundedWorkers>(1, 4)),
      ownSaveWorkers_(services_.workers == nullptr ? std::make_unique<system_endpoints::BoundedWorkers>(1, 16)
                                                   : nullptr),
      saveWorkers_(services_.workers != nullptr ? services_.workers : ownSaveWorkers_.get()) {
    // The saved settings are put in force during construction, before bind can hand out a handler.
    // An exception is logged and swallowed, so the controller still comes up.
    try {
        live_->applyLiveSecuritySettings(*config_->document(), &services_.authManager, &services_.httpsListener);
    } catch (const std::exception& e) {
        // No readable document: the running services keep the values they hold.
        spdlog::warn("[SecurityProfile] The saved security settings could not be applied: {}", e.what());
    }
}

// The pools are stopped while the members their jobs use still exist. A pool supplied from outside
// belongs to its owner and is not stopped here.
SecurityProfileController::~SecurityProfileController() {
    if (ownSaveWorkers_) ownSaveWorkers_->stop();
    verifyWorkers_->stop();
}

void SecurityProfileController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    // Wraps a handler so that it runs on the save workers instead of the thread that received the
    // request. The text is the answer for a caller who arrives when too many changes are already
    // waiting.
    const auto saved = [this](RouteHandler handler) {
        return onWorkers(*saveWorkers_, std::move(handler), "Too many security changes are waiting; try again shortly",
                         "SecurityProfile");
    };
    h["getProfile"] = RouteHandler::member(this, &SecurityProfileController::getProfile);
    h["applyProfile"] = saved(RouteHandler::member(this, &SecurityProfileController::applyProfile));
    h["getHttpsOnly"] = RouteHandler::member(this, &SecurityProfileController::getHttpsOnly);
    h["putHttpsOnly"] = saved(RouteHandler::member(this, &SecurityProfileController::putHttpsOnly));
    h["getAnonymousAccess"] = RouteHandler::member(this, &SecurityProfileController::getAnonymousAccess);
    h["putAnonymousAccess"] = saved(RouteHandler::member(this, &SecurityProfileController::putAnonymousAccess));
    h["getAuditChain"] = RouteHandler::member(this, &SecurityProfileController::getAuditChain);
    h["putAuditChain"] = saved(RouteHandler::member(this, &SecurityProfileController::putAuditChain));
    // Not wrapped in saved: this handler queues its slow part on verifyWorkers_ itself, so a long
    // verification does not hold up setting changes.
    h["verifyAuditChain"] = RouteHandler::member(this, &SecurityProfileController::verifyAuditChain);
    h["getReportLimits"] = RouteHandler::member(this, &SecurityProfileController::getReportLimits);
    h["putReportLimits"] = saved(RouteHandler::member(this, &SecurityProfileController::putReportLimits));
    h["getMfaPolicy"] = RouteHandler::member(this, &SecurityProfileController::getMfaPolicy);
    h["putMfaPolicy"] = saved(RouteHandler::member(this, &SecurityProfileController::putMfaPolicy));
}

// Returns true when the request was an OPTIONS one and has been answered; the caller must then
// return at once without using cb again. Handlers call it before looking at the identity, because
// a browser's preflight carries no credentials.
bool SecurityProfileController::answeredPreflight(const web::HttpRequestPtr& req, web::ResponseCallback& cb) const {
    if (req->method() != web::HttpMethod::Options) return false;
    cb(web::HttpResponse::newResponse(200));
    return true;
}

// Can throw, as its callers' try blocks allow for. Call it after the change has been saved, so
// that a "success" entry never describes a change that failed to save.
void SecurityProfileController::audit(const security::auth::TokenClaims& caller, const std::string& action,
                                      const std::string& target, const std::string& result,
                                      const std::string& ip) const {
    services_.auditLogger.log(caller.username, caller.role, action, target, result, ip);
}

// The shared frame of the GET handlers: preflight, one document for the whole answer, and a 500 if
// loading or building throws. The path is used only in the log line. The build function gets the
// document as const, so a read cannot alter the configuration.
void SecurityProfileController::readRoute(const web::HttpRequestPtr& req, web::ResponseCallback& cb, const char* path,
                                          const std::function<json(const json&)>& build) const {
    if (answeredPreflight(req, cb)) return;
    try {
        const auto document = config_->document();
        cb(configReply(build(*document)));
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] GET {} failed: {}", path, e.what());
        cb(configError(500, kReadFailed));
    }
}

void SecurityProfileController::getProfile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    readRoute(req, cb, "/api/config/security-profile", [this](const json& document) {
        // One snapshot feeds both the checklist and the last verification, so the two parts of the
        // reply describe the same moment.
        const settings::SecurityRuntimeState state = live_->runtimeState(&services_.httpsListener);
        return settings::securityChecklistJson(settings::buildSecurityChecklist(document, state),
                                               state.lastVerification);
    });
}

// Saves the whole plan in one update, then applies it to the running services row by row. The save
// decides success: once it has gone through, a live step that fails is reported in the reply but
// does not undo the saved document.
void SecurityProfileController::applyProfile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (answeredPreflight(req, cb)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!isAdmin(caller))
        return cb(configError(403, "Only an Admin can apply the Hardened profile. Nothing was changed."));
    const json body = rawJsonBody(req);
    // For a body that is not an object the iterator is just end(), and the test below stops at
    // is_object before it could be dereferenced.
    const auto profile = body.is_object() ? body.find("profile") : body.end();
    if (!body.is_object() || profile == body.end() || !profile->is_string() ||
        profile->get<std::string>() != "hardened")
        return cb(configError(400,
                              "Body must be {\"profile\": \"hardened\"}. Only Hardened can be applied; undo a change "
                              "on the page that owns the setting."));

    // Read before the document lock: the two locks are never held together.
    const settings::SecurityRuntimeState state = live_->runtimeState(&services_.httpsListener);
    // Both are filled inside the update and used after it: the plan drives the live steps and the
    // reply, and previous gives the OPC UA restart the settings from before the change.
    settings::HardenedProfilePlan plan;
    json previous;
    try {
        // Planning inside the update means the plan is made from the very document it replaces, so
        // a change saved a moment earlier is not overwritten by a stale copy. Returning false, on
        // a plan error or when there is nothing to apply, leaves the configuration as it was.
        config_->update([&](json& document) {
            previous = document;
            plan = settings::planHardenedProfile(document, state);
            if (plan.error || plan.applied.empty()) return false;
            document = plan.document;
            return true;
        });
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] POST /api/config/security-profile/apply failed: {}", e.what());
        return cb(configError(500, kSaveFailed));
    }
    // Checked before auditing and before any live step, because with an error nothing was saved.
    if (plan.error) return cb(configError(400, *plan.error + ". Nothing was changed."));
    const json& saved = plan.document;

    const std::string detail = settings::joinTexts(plan.changes, "; ");
    // The profile is already saved at this point, so an audit entry that cannot be written is
    // logged and must not turn the answer into an error. A request that changed nothing is audited
    // too, as "nothing to change".
    try {
        audit(caller, "SECURITY_PROFILE_APPLY",
              "hardened: " + (detail.empty() ? std::string("nothing to change") : detail), "success",
              req->peerAddress());
    } catch (const std::exception& e) {
        spdlog::warn("[SecurityProfile] The audit entry for the applied profile could not be written: {}", e.what());
    }
    spdlog::warn("[SecurityProfile] Hardened profile saved by '{}': {} row(s) changed, {} skipped.", caller.username,
                 plan.applied.size(), plan.skipped.size());

    // One list collects the failures of the live steps, so that trouble with one row does not hide
    // the outcome of the others.
    std::vector<settings::LiveStepFailure> failures;
    bool httpsSwitched = false;
    security::auth::AuthManager* auth = &services_.authManager;
    bool historianApplied = false;
    // Only rows the plan really changed get a live step; skipped rows leave their services
    // untouched. An id with no branch here is saved without one, so a new row that needs immediate
    // effect must be added to this chain.
    for (const auto& id : plan.applied) {
        if (id == "httpsOnly")
            settings::runLiveStep(failures, id,
                                  [&] { live_->switchHttpsOnlyOn(httpsSwitched, &services_.httpsListener); });
        else if (id == "noAnonymous")
            settings::runLiveStep(failures, id,
                                  [&] { live_->reapplyAnonymousAccess(*config_, &services_.tagAccessPolicy); });
        else if (id == "passwordLength")
            settings::runLiveStep(failures, id, [&] { settings::applyHardenedPasswordLength(auth); });
        else if (id == "lockout")
            settings::runLiveStep(failures, id, [&] { settings::applyLockoutPolicy(saved, auth); });
        else if (id == "reportLimits")
            settings::runLiveStep(failures, id, [&] { live_->applyReportDeliveryLimits(saved); });
        else if (id == "opcuaServer")
            settings::runLiveStep(failures, id, [&] { live_->restartOpcUaServerLive(saved, previous, failures, id); });
        else if (id == "historianTls")
            historianApplied = true;
    }
    // Runs after the other rows and once for each historian connection in the plan, so with three
    // connections there are three steps and one failing can be reported by name.
    if (historianApplied)
        for (const auto& name : plan.historianConnections)
            settings::runLiveStep(failures, "historianTls",
                                  [&] { live_->applyHistorianTlsLive(saved, name, failures); });

    json reply{{"applied", plan.applied}, {"restartRequired", false}};
    json skipped = json::array();
    for (const auto& s : plan.skipped) skipped.push_back({{"id", s.id}, {"reason", s.reason}});
    reply["skipped"] = std::move(skipped);
    // Each failure is given twice: as an object with id and reason, and as one line of text. Item
    // "lockout" with message "no store" becomes {"id": "lockout", "reason": "no store"} and
    // "lockout: no store". The failed array is present even when empty, whereas warnings appears
    // only when something failed.
    json failed = json::array();
    json warnings = json::array();
    for (const auto& f : failures) {
        failed.push_back({{"id", f.item}, {"reason", f.message}});
        warnings.push_back(f.item + ": " + f.message);
    }
    reply["failed"] = std::move(failed);
    if (!failures.empty()) reply["warnings"] = std::move(warnings);
    // Sent only when this request switched HTTPS only on, so the client learns which port to move
    // to.
    if (httpsSwitched) reply["httpsPort"] = boundHttpsPort(services_.httpsListener);
    // The runtime state is read again after the live steps, so the label reflects what they
    // achieved and not the state the plan started from.
    try {
        reply["profile"] =
            settings::buildSecurityChecklist(saved, live_->runtimeState(&services_.httpsListener)).profile;
    } catch (const std::exception&) {
        // The reply goes out without a label.
    }
    cb(configReply(reply));
}

void SecurityProfileController::getHttpsOnly(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    readRoute(req, cb, "/api/config/https-only", [this](const json& document) {
        // Read once, so that httpsAvailable and httpsPort cannot disagree within a reply; 0 means
        // there is no listener.
        const auto port = boundHttpsPort(services_.httpsListener);
        return json{{"httpsOnly", settings::httpsOnlyEnabled(document)},
                    {"httpsAvailable", port != 0},
                    {"httpsPort", port},
                    {"restartRequired", false}};
    });
}

void SecurityProfileController::putHttpsOnly(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (answeredPreflight(req, cb)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!isAdmin(caller)) return cb(configError(403, kAdminOnly));
    const json body = rawJsonBody(req);
    if (!body.is_object() || !body.contains("httpsOnly") || !body["httpsOnly"].is_boolean())
        return cb(configError(400, "Body must be {\"httpsOnly\": true | false}"));
    const bool on = body["httpsOnly"].get<bool>();
    // Without a bound HTTPS port, refusing plain HTTP would leave clients no way in, the one
    // needed to turn the setting back off included. Switching off is allowed in any case.
    if (on && boundHttpsPort(services_.httpsListener) == 0)
        return cb(configError(400,
                              "HTTPS is not configured on this gateway (TLS is disabled or has no certificate), so "
                              "HTTPS only cannot be turned on. Nothing was changed."));
    try {
        bool before = false;
        // Only the httpsOnly key is written; the rest of the kordo section stays as it is.
        config_->update([&](json& document) {
            before = settings::httpsOnlyEnabled(document);
            objectSection(document, "kordo")["httpsOnly"] = on;
            return true;
        });
        // The order matters: the setting is saved first, so a failed save leaves the listener
        // alone. The listener then changes its rule before the open plain sockets are closed, so a
        // client that reconnects meets the new rule. The hook may be unset, hence the test before
        // the call.
        services_.httpsListener.setHttpsOnly(on);
        if (on)
            if (const auto close = live_->hooks().closePlainHttpSockets) close();
        audit(caller, "HTTPS_ONLY_CHANGE", std::string("httpsOnly ") + onOff(before) + " -> " + onOff(on), "success",
              req->peerAddress());
        spdlog::warn("[SecurityProfile] HTTPS only switched {} by '{}' (live, no restart).", on ? "ON" : "off",
                     caller.username);
        cb(configReply(json{{"httpsOnly", on},
                            {"previous", before},
                            {"httpsPort", boundHttpsPort(services_.httpsListener)},
                            {"restartRequired", false}}));
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] PUT /api/config/https-only failed: {}", e.what());
        cb(configError(500, kSaveFailed));
    }
}

void SecurityProfileController::getAnonymousAccess(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    readRoute(req, cb, "/api/config/anonymous-access",
              [](const json& document) { return settings::anonymousAccessJson(document); });
}

void SecurityProfileController::putAnonymousAccess(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (answeredPreflight(req, cb)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!isAdmin(caller)) return cb(configError(403, kAdminOnly));
    const json body = rawJsonBody(req);
    if (!body.is_object() || body.empty())
        return cb(configError(400, "Body must be a JSON object with at least one switch"));
    // All fields are checked before anything is saved, so a body with one good switch and one
    // unknown field changes nothing.
    for (const auto& [key, value] : body.items()) {
        if (key != "anonymousRuntime" && key != "allowAnonymousScriptRun" && key != "allowAnonymousAlarmAck")
            return cb(configError(400, "unknown field '" + key + "'"));
        if (!value.is_boolean()) return cb(configError(400, key + " must be true or false"));
    }
    json before, after;
    try {
        // A partial update: switches not named in the body keep their stored values. Both
        // snapshots come from anonymousAccessJson, so they have the same keys and can be compared
        // one by one in the audit text.
        config_->update([&](json& document) {
            before = settings::anonymousAccessJson(document);
            json& kordo = objectSection(document, "kordo");
            for (const auto& [key, value] : body.items()) kordo[key] = value;
            after = settings::anonymousAccessJson(document);
            return true;
        });
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] PUT /api/config/anonymous-access failed: {}", e.what());
        return cb(configError(500, kSaveFailed));
    }
    json reply = after;
    // The new values are already stored, so a failure here does not become a 500. The reply still
    // carries them, with a warning that they are not in force yet.
    try {
        live_->reapplyAnonymousAccess(*config_, &services_.tagAccessPolicy);
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] Anonymous access saved but not active yet: {}", e.what());
        reply["warning"] = std::string("Saved, but not active yet: ") + e.what();
    }
    try {
        // Gives text such as "false -> true". All three switches are written to the audit entry,
        // the unchanged ones as well, for example "false -> false".
        const auto pair = [&](const char* key) { return before[key].dump() + " -> " + after[key].dump(); };
        audit(caller, "ANONYMOUS_ACCESS_CHANGE",
              "runtime " + pair("anonymousRuntime") + ", script run " + pair("allowAnonymousScriptRun") +
                  ", alarm ack " + pair("allowAnonymousAlarmAck"),
              "success", req->peerAddress());
    } catch (const std::exception& e) {
        spdlog::warn("[SecurityProfile] The audit entry for the anonymous access change could not be written: {}",
                     e.what());
    }
    cb(configReply(reply));
}

void SecurityProfileController::getAuditChain(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    // Joins the stored boot setting with two live facts: the last verification result and whether
    // this gateway has a chain at all.
    readRoute(req, cb, "/api/config/audit-chain", [this](const json& document) {
        return settings::auditChainStatusJson(settings::auditVerifyChainAtBoot(document),
                                              live_->lastChainVerification(), live_->auditChain() != nullptr);
    });
}

void SecurityProfileController::putAuditChain(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (answeredPreflight(req, cb)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!isAdmin(caller)) return cb(configError(403, kAdminOnly));
    const json body = rawJsonBody(req);
    if (!body.is_object() || !body.contains("verifyChainAtBoot") || !body["verifyChainAtBoot"].is_boolean())
        return cb(configError(400, "Body must be {\"verifyChainAtBoot\": true | false}"));
    const bool on = body["verifyChainAtBoot"].get<bool>();
    try {
        bool before = false;
        // This setting has no live step: the save is the whole change, and a verification is
        // started separately through verifyAuditChain.
        config_->update([&](json& document) {
            before = settings::auditVerifyChainAtBoot(document);
            objectSection(document, "audit")["verifyChainAtBoot"] = on;
            return true;
        });
        audit(caller, "AUDIT_CHAIN_SETTING_CHANGE",
              std::string("verifyChainAtBoot ") + onOff(before) + " -> " + onOff(on), "success", req->peerAddress());
        cb(configReply(
            settings::auditChainStatusJson(on, live_->lastChainVerification(), live_->auditChain() != nullptr)));
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] PUT /api/config/audit-chain failed: {}", e.what());
        cb(configError(500, kSaveFailed));
    }
}

// Checks on the calling thread that a chain exists, then leaves the full verification to
// verifyWorkers_ and returns. The client's answer comes from the job once it has finished.
void SecurityProfileController::verifyAuditChain(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (answeredPreflight(req, cb)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    auto chain = live_->auditChain();
    if (!chain) return cb(configError(503, "The e-signature chain is not available on this gateway"));
    // The callback is moved into shared ownership because two places may need it: the queued job,
    // or the busy answer below when the job is not accepted. From here on cb is empty and must not
    // be called.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    // The work outlives nothing it uses: the chain is shared, the
    // configuration service, the audit logger and the live state belong to
    // the bootstrap (or to this controller, which joins the work first).
    core::ConfigService* config = config_;
    settings::SecurityLiveState* live = live_;
    // The caller is captured by value, so the job keeps its own copy of the identity after this
    // method has returned.
    const bool queued =
        verifyWorkers_->submit([config, live, audit = &services_.auditLogger, chain = std::move(chain), caller, reply] {
            try {
                const signatures::ChainVerificationResult result = chain->verifyAll();
                // Recorded before the reply is built, because the reply reads the last
                // verification back from the live state. A broken chain is recorded too.
                live->recordChainVerification(result.ok(), result.recordsChecked);
                // A chain that does not verify is still a completed request: it is reported and
                // audited as a failure, and the client gets the normal status reply. Only an
                // exception leads to the 500.
                if (!result.ok()) {
                    signatures::TamperEvidentAuditLog::reportVerification(result, "manual");
                    audit->log(caller.username, caller.role, "AUDIT_CHAIN_VERIFY", "esignature-chain", "failure",
                               "manual");
                }
                (*reply)(configReply(settings::auditChainStatusJson(
                    settings::auditVerifyChainAtBoot(*config->document()), live->lastChainVerification(), true)));
            } catch (const std::exception& e) {
                spdlog::error("[SecurityProfile] POST /api/config/audit-chain/verify failed: {}", e.what());
                (*reply)(configError(500, "Could not verify the chain"));
            }
        });
    if (!queued) (*reply)(configError(503, "Chain verifications are busy; try again shortly"));
}

void SecurityProfileController::getReportLimits(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    readRoute(req, cb, "/api/config/report-limits", [](const json& document) {
        return settings::reportLimitsJson(settings::reportDeliveryLimits(document));
    });
}

void SecurityProfileController::putReportLimits(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (answeredPreflight(req, cb)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!isAdmin(caller)) return cb(configError(403, kAdminOnly));
    const json body = rawJsonBody(req);
    if (!body.is_object()) return cb(configError(400, "Body must be a JSON object"));
    // Must come before the update, which reads the numbers as integers and narrows them to 32 bits
    // without further checks.
    if (const auto error = settings::validateReportDelivery(body)) return cb(configError(400, *error));
    try {
        settings::ReportDeliveryLimits before, after;
        // Limits missing from the body keep their current value. With 10 recipients and 50
        // deliveries per hour in force, a body holding only maxRecipientsPerReport 20 stores 20
        // and 50. The section is written anew with exactly these two keys.
        config_->update([&](json& document) {
            before = settings::reportDeliveryLimits(document);
            after = before;
            if (body.contains("maxRecipientsPerReport"))
                after.maxRecipientsPerReport =
                    static_cast<std::int32_t>(body["maxRecipientsPerReport"].get<std::int64_t>());
            if (body.contains("maxDeliveriesPerHour"))
                after.maxDeliveriesPerHour =
                    static_cast<std::int32_t>(body["maxDeliveriesPerHour"].get<std::int64_t>());
            document["reportDelivery"] = json{{"maxRecipientsPerReport", after.maxRecipientsPerReport},
                                              {"maxDeliveriesPerHour", after.maxDeliveriesPerHour}};
            return true;
        });
        // Takes effect only after the save, so the limits in force do not run ahead of the stored
        // ones.
        live_->setReportDeliveryLimitsInForce(after);
        audit(caller, "REPORT_LIMITS_CHANGE",
              "recipients " + std::to_string(before.maxRecipientsPerReport) + " -> " +
                  std::to_string(after.maxRecipientsPerReport) + ", per hour " +
                  std::to_string(before.maxDeliveriesPerHour) + " -> " + std::to_string(after.maxDeliveriesPerHour),
              "success", req->peerAddress());
        cb(configReply(settings::reportLimitsJson(after)));
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] PUT /api/config/report-limits failed: {}", e.what());
        cb(configError(500, kSaveFailed));
    }
}

void SecurityProfileController::getMfaPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    readRoute(req, cb, "/api/config/mfa-policy", [](const json& document) {
        return settings::mfaPolicyJson(settings::mfaRequiredForLocalAccounts(document));
    });
}

// The role check differs from the other setting changes: a caller admitted by the route may
// require two-step sign-in, but only an Admin may lift the requirement. Which case applies depends
// on the stored value, so it is decided inside the update.
void SecurityProfileController::putMfaPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (answeredPreflight(req, cb)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = rawJsonBody(req);
    if (const auto error = settings::validateMfaPolicy(body)) return cb(configError(400, *error));
    if (!body.contains("requireForLocalAccounts")) return cb(configError(400, "Required: requireForLocalAccounts"));
    const bool required = body["requireForLocalAccounts"].get<bool>();
    security::auth::AuthManager* auth = &services_.authManager;
    // Two-step secrets need somewhere to be kept, so without a store the requirement could not be
    // met by local accounts. The request is refused before the document is touched.
    if (required && (auth == nullptr || auth->secretStore() == nullptr))
        return cb(configError(409,
                              "Two-step sign-in cannot be required: this gateway has no secret store for two-step "
                              "secrets. Nothing was changed."));
    try {
        bool before = false;
        bool refused = false;
        config_->update([&](json& document) {
            // For a caller who is not an Admin, stored true with requested false is refused;
            // stored false with requested false passes, since nothing is weakened. Testing against
            // the document being updated leaves no gap in which another request could change the
            // value.
            before = settings::mfaRequiredForLocalAccounts(document);
            // Lifting a sign-in requirement weakens every local account.
            if (before && !required && !isAdmin(caller)) {
                refused = true;
                return false;
            }
            objectSection(document, "mfaPolicy") = json{{"requireForLocalAccounts", required}};
            return true;
        });
        // The callback cannot answer the client itself, so it sets this flag and returns false;
        // the 403 is sent here, before the live policy or the audit log is touched.
        if (refused)
            return cb(configError(403, "Only an Admin can make two-step sign-in optional. Nothing was changed."));
        // Brings the running sign-in service in line with the value just saved, which is why no
        // restart is needed.
        if (auth != nullptr) auth->setRequireMfaForLocalAccounts(required);
        audit(caller, "MFA_POLICY_CHANGE",
              std::string("requireForLocalAccounts ") + (before ? "true" : "false") + " -> " +
                  (required ? "true" : "false"),
              "success", req->peerAddress());
        spdlog::warn("[SecurityProfile] Two-step sign-in for local accounts {} by '{}' (live, no restart).",
                     required ? "REQUIRED" : "made optional", caller.username);
        cb(configReply(settings::mfaPolicyJson(required)));
    } catch (const std::exception& e) {
        spdlog::error("[SecurityProfile] PUT /api/config/mfa-policy failed: {}", e.what());
        cb(configError(500, kSaveFailed));
    }
}

}  // namespace arvane::api
