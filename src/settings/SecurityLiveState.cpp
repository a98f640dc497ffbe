/*
 * Holds in memory the security facts that the saved document does not tell (last chain check,
 * report limits in force, OPC-UA fallback) and carries saved settings into the running services.
 * One mutex guards this state; hooks are copied out under it and called after it is released, so a
 * hook can call back in here. The apply functions work on settings that are already saved: they
 * never undo the save, and they report trouble through returned texts or a failure list. What the
 * chain checks and the OPC-UA restart record here reaches the security checklist through
 * runtimeState.
 */
#include "settings/SecurityLiveState.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "settings/SecurityPolicyRules.h"
#include "settings/HttpsListenerState.h"
#include "services/TagAccessPolicy.h"
#include "core/config/ConfigService.h"
#include "security/auth/AuthManager.h"
#include "signatures/TamperEvidentAuditLog.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

// Shared by the steps that add to a failure list, so the log carries the same message as the list.
void logLiveFailure(const std::string& item, const std::string& message) {
    spdlog::error("[SecurityProfile] Live apply of '{}' failed after the settings were saved: {}", item, message);
}

}  // namespace

void SecurityLiveState::setAuditChain(std::shared_ptr<signatures::TamperEvidentAuditLog> chain) {
    std::lock_guard lock(mutex_);
    chain_ = std::move(chain);
}

// Returns a shared owner, so a caller can finish its work on the chain even if setAuditChain
// replaces it meanwhile.
std::shared_ptr<signatures::TamperEvidentAuditLog> SecurityLiveState::auditChain() const {
    std::lock_guard lock(mutex_);
    return chain_;
}

// Replaces the whole record under the lock, so a reader never sees the result of one check with
// the time of another. The final true sets present, which turns the nulls of the JSON into values.
void SecurityLiveState::recordChainVerification(bool ok, std::uint64_t recordsChecked) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::lock_guard lock(mutex_);
    last_ = LastChainVerification{ok, static_cast<std::int64_t>(now), recordsChecked, true};
}

LastChainVerification SecurityLiveState::lastChainVerification() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void SecurityLiveState::setOpcUaServerFallback(std::optional<OpcUaServerSettings> running) {
    std::lock_guard lock(mutex_);
    opcuaFallback_ = std::move(running);
}

// The verification and the fallback are copied under one lock and so belong to the same moment;
// the port is read just before it. No listener object, or port 0, counts as not bound.
SecurityRuntimeState SecurityLiveState::runtimeState(const HttpsListenerState* https) const {
    SecurityRuntimeState state;
    state.httpsListenerBound = https != nullptr && https->boundPort() != 0;
    std::lock_guard lock(mutex_);
    state.lastVerification = last_;
    state.opcuaServerFallback = opcuaFallback_;
    return state;
}

ReportDeliveryLimits SecurityLiveState::reportDeliveryLimitsInForce() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

void SecurityLiveState::setReportDeliveryLimitsInForce(ReportDeliveryLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

void SecurityLiveState::setHooks(SecurityLiveHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

SecurityLiveHooks SecurityLiveState::hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

// Goes on past invalid sections: a problem becomes a text, and the service still gets the value
// the policy rules derive from the document. Call it without holding mutex_, as the limits setter
// takes it.
std::vector<std::string> SecurityLiveState::applyLiveSecuritySettings(const json& document, security::auth::AuthManager* auth,
                                                                     HttpsListenerState* https) {
    std::vector<std::string> problems;
    if (auto problem = mfaPolicyProblem(document)) {
        problems.push_back("mfaPolicy: " + *problem + "; two-step sign-in stays required for local accounts");
    }
    if (auth != nullptr) auth->setRequireMfaForLocalAccounts(mfaRequiredForLocalAccounts(document));
    if (auto problem = reportDeliveryProblem(document)) {
        problems.push_back("reportDelivery: " + *problem + "; the strict limits of " +
                           std::to_string(kHardenedMaxRecipientsPerReport) + " recipients per report and " +
                           std::to_string(kHardenedMaxDeliveriesPerHour) + " deliveries per hour stay in force");
    }
    setReportDeliveryLimitsInForce(reportDeliveryLimits(document));
    // The saved switch alone is not enough: without a bound HTTPS port a redirect would lead
    // nowhere, so enforcement is turned off in that case.
    if (https != nullptr) https->setHttpsOnly(httpsOnlyEnabled(document) && https->boundPort() != 0);
    for (const auto& problem : problems) spdlog::error("[SecurityProfile] The saved {}. Fix it in Wendloria.", problem);
    return problems;
}

void SecurityLiveState::reapplyAnonymousAccess(const core::ConfigService& config,
                                               services::TagAccessPolicy* policy) const {
    const auto document = config.document();
    // The explicit this-> is required: the local variable has the same name and would hide the
    // member function in its own initializer.
    const SecurityLiveHooks hooks = this->hooks();
    // The hook takes the place of the direct policy call, which is used only when no hook is set.
    // Dropping anonymous clients comes afterwards, so that those who reconnect meet the new rules.
    if (hooks.applyAnonymousPolicy) hooks.applyAnonymousPolicy(*document);
    else if (policy != nullptr) policy->apply(*document);
    if (hooks.dropAnonymousAndReload) hooks.dropAnonymousAndReload();
}

// Enforcement goes on before the open plain-HTTP sockets are closed, so clients cannot simply
// reconnect the old way. switchedOn is set before the hook runs, so the caller learns of the
// switch even if closing throws. The port is not checked here; the caller must know that HTTPS is
// bound.
void SecurityLiveState::switchHttpsOnlyOn(bool& switchedOn, HttpsListenerState* https) const {
    if (https != nullptr) https->setHttpsOnly(true);
    switchedOn = true;
    if (const auto close = hooks().closePlainHttpSockets) close();
}

void applyHardenedPasswordLength(security::auth::AuthManager* auth) {
    if (auth != nullptr) auth->setMinPasswordLength(static_cast<std::size_t>(kHardenedMinPasswordLength));
}

void SecurityLiveState::applyReportDeliveryLimits(const json& saved) {
    setReportDeliveryLimitsInForce(reportDeliveryLimits(saved));
}

void applyLockoutPolicy(const json& saved, security::auth::AuthManager* auth) {
    if (auth != nullptr) auth->setLockoutPolicy(parseLockoutPolicy(saved));
}

// Turns a std::exception into an entry in failures, so the caller can go on with its next step.
// Other thrown types pass through.
void runLiveStep(std::vector<LiveStepFailure>& failures, const std::string& item, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        failures.push_back({item, e.what()});
        logLiveFailure(item, e.what());
    }
}

void SecurityLiveState::applyHistorianTlsLive(const json& saved, const std::string& name,
                                              std::vector<LiveStepFailure>& failures) const {
    const auto apply = hooks().applyHistorianConnection;
    // value() returns a copy, which the const reference keeps alive for the loop.
    const json& connections = documentSection(saved, "historian").value("connections", json::array());
    if (!connections.is_array()) return;
    for (const auto& connection : connections) {
        if (!connection.is_object() || connection.value("name", std::string()) != name) continue;
        // An empty optional means success. A missing hook is reported as a failure, since the
        // saved change would otherwise go unapplied without a trace. The loop does not stop at the
        // first match, so entries sharing the name are each applied.
        const auto error = apply ? apply(name, connection) : std::optional<std::string>("no live historian to apply to");
        if (!error) continue;
        failures.push_back({"historianTls", "connection '" + name + "': " + *error});
        logLiveFailure("historianTls", failures.back().message);
    }
}

void SecurityLiveState::restartOpcUaServerLive(const json& saved, const json& previous,
                                               std::vector<LiveStepFailure>& failures, const std::string& item) {
    // Held for the whole restart: clearing the hooks meanwhile does not end the control.
    const std::shared_ptr<IOpcUaServerControl> server = hooks().opcuaServer;
    if (server == nullptr) return;
    const auto wanted = OpcUaServerSettings::parse(documentSection(saved, "opcuaServer"));
    const auto before = OpcUaServerSettings::parse(documentSection(previous, "opcuaServer"));
    // The fallback record is cleared along with the stop; otherwise a server that is now disabled,
    // or runs on the saved settings, would still be shown as fallen back.
    server->stop();
    setOpcUaServerFallback(std::nullopt);
    if (!wanted.config.enabled) return;
    // Makes an exception from start count as a false return, so both lead to the attempt with the
    // previous settings.
    const auto started = [server](const OpcUaServerSettings& settings, bool logThrow) {
        try {
            return server->start(settings);
        } catch (const std::exception& e) {
            if (logThrow) spdlog::error("[SecurityProfile] The OPC-UA server threw on start: {}", e.what());
            return false;
        }
    };
    if (started(wanted.config, true)) return;
    std::string message;
    // The previous settings are tried only if they parsed without errors and had the server
    // enabled. If they had it disabled, the server stays stopped and the second message is used.
    if (before.errors.empty() && before.config.enabled && started(before.config, false)) {
        // What runs is not what is saved: the checklist must say so.
        setOpcUaServerFallback(before.config);
        message =
            "the server could not start with the new settings; it is running on the previous ones. See the "
            "[OpcUaServer] log";
    } else {
        message =
            "the server could not start with the new settings, and the previous ones could not be restored either. "
            "See the [OpcUaServer] log";
    }
    // A successful fallback is reported as a failure too, because the saved settings are not the
    // ones in force.
    failures.push_back({item, message});
    logLiveFailure(item, message);
}

// Extends the lastVerificationJson object, so this reply and the checklist share the same three
// keys.
json auditChainStatusJson(bool verifyChainAtBoot, const LastChainVerification& last, bool canVerify) {
    json out = lastVerificationJson(last);
    out["verifyChainAtBoot"] = verifyChainAtBoot;
    out["canVerify"] = canVerify;
    out["restartRequired"] = false;
    return out;
}

// Lists the projects that turn anonymous runtime on themselves; an explicit false is left out. A
// project without a name still adds an entry, so the list length matches the number of such
// projects.
json anonymousAccessJson(const json& document) {
    json overrides = json::array();
    if (document.is_object()) {
        if (const auto projects = document.find("projects"); projects != document.end() && projects->is_array())
            for (const auto& project : *projects)
                if (project.is_object() && boolSetting(project, "anonymousRuntime", false))
                    overrides.push_back(project.value("name", std::string()));
    }
    return json{{"projectOverrides", std::move(overrides)},
                {"anonymousRuntime", anonymousRuntimeEnabled(document)},
                {"allowAnonymousScriptRun", anonymousScriptRunEnabled(document)},
                {"allowAnonymousAlarmAck", anonymousAlarmAckEnabled(document)},
                {"restartRequired", false}};
}

}  // namespace arvane::settings
