#pragma once
// The running side of the security profile: the e-signature chain handle and
// its last verification, the limits and flags in force, the running services
// the profile switches (reached through hooks the bootstrap installs), and
// the live steps that follow a saved change.
//
// Lock order: a SecurityLiveState's mutex is held only to copy or store a
// value; nothing here takes it while holding the ConfigStore's
// documentMutex() or the reverse.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/OpcUaServerSettings.h"
#include "settings/SecurityChecklist.h"
#include "settings/SecuritySettings.h"

namespace arvane::signatures {
class TamperEvidentAuditLog;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::services {
class TagAccessPolicy;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::settings {

class HttpsListenerState;

// Running services outside the API library. Empty hooks are skipped.
struct SecurityLiveHooks {
    // Rebuilds the tag-access and WebSocket anonymous policies from a document.
    std::function<void(const nlohmann::json& document)> applyAnonymousPolicy;
    // Drops anonymous subscriptions the policy no longer allows and asks clients to reload.
    std::function<void()> dropAnonymousAndReload;
    // Closes WebSocket connections that came in over plain HTTP; their count.
    std::function<std::size_t()> closePlainHttpSockets;
    // Puts one saved history connection into effect; the reason when it cannot.
    std::function<std::optional<std::string>(const std::string& name, const nlohmann::json& entry)>
        applyHistorianConnection;
    // Null while the gateway runs no OPC UA server; the hooks keep it alive.
    std::shared_ptr<IOpcUaServerControl> opcuaServer;
};

struct LiveStepFailure {
    std::string item;
    std::string message;
};

// One gateway's running security side. The bootstrap owns it and hands it to
// the routes that read or switch it; every member may be called from any thread.
class SecurityLiveState final {
public:
    SecurityLiveState() = default;
    SecurityLiveState(const SecurityLiveState&) = delete;
    SecurityLiveState& operator=(const SecurityLiveState&) = delete;

    // The chain the profile verifies on request; null clears it. Shared so
    // that a verification in progress keeps it open; the bootstrap clears it
    // after the web server has stopped.
    void setAuditChain(std::shared_ptr<signatures::TamperEvidentAuditLog> chain);
    std::shared_ptr<signatures::TamperEvidentAuditLog> auditChain() const;

    void recordChainVerification(bool ok, std::uint64_t recordsChecked);
    LastChainVerification lastChainVerification() const;

    // The settings the OPC UA server fell back to after a failed live apply;
    // none when it runs on the saved settings.
    void setOpcUaServerFallback(std::optional<OpcUaServerSettings> running);

    // The HTTPS listener of `https` (null: none), the last verification and
    // the OPC UA fallback as they are now.
    SecurityRuntimeState runtimeState(const HttpsListenerState* https) const;

    // The report-delivery limits in force, for whoever delivers reports.
    ReportDeliveryLimits reportDeliveryLimitsInForce() const;
    void setReportDeliveryLimitsInForce(ReportDeliveryLimits limits);

    void setHooks(SecurityLiveHooks hooks);
    SecurityLiveHooks hooks() const;

    // Two-step policy, report limits and HTTPS only (on `https`, when given)
    // from a whole document (start-up, restore). A section that fails its
    // check keeps the strict values; the returned texts say which, and are
    // logged.
    std::vector<std::string> applyLiveSecuritySettings(const nlohmann::json& document, security::auth::AuthManager* auth,
                                                       HttpsListenerState* https);

    // Re-reads the document and applies the anonymous-access policy (to
    // `policy`, the gateway's, when no hook does it); throws what the read or
    // the apply throws.
    void reapplyAnonymousAccess(const core::ConfigService& config, services::TagAccessPolicy* policy) const;

    // Live steps of the hardened profile.
    void switchHttpsOnlyOn(bool& switchedOn, HttpsListenerState* https) const;
    void applyReportDeliveryLimits(const nlohmann::json& saved);
    void applyHistorianTlsLive(const nlohmann::json& saved, const std::string& name,
                               std::vector<LiveStepFailure>& failures) const;
    // Restarts the OPC UA server on the saved settings, back on the previous
    // ones when those fail (recorded as the fallback state).
    void restartOpcUaServerLive(const nlohmann::json& saved, const nlohmann::json& previous,
                                std::vector<LiveStepFailure>& failures, const std::string& item);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<signatures::TamperEvidentAuditLog> chain_;
    LastChainVerification last_;
    std::optional<OpcUaServerSettings> opcuaFallback_;
    ReportDeliveryLimits limits_;
    SecurityLiveHooks hooks_;
};

// Live steps that need no state of their own.
void applyHardenedPasswordLength(security::auth::AuthManager* auth);
void applyLockoutPolicy(const nlohmann::json& saved, security::auth::AuthManager* auth);

// Runs the step; a std::exception becomes one failure and an error line.
void runLiveStep(std::vector<LiveStepFailure>& failures, const std::string& item, const std::function<void()>& step);

nlohmann::json auditChainStatusJson(bool verifyChainAtBoot, const LastChainVerification& last, bool canVerify);
nlohmann::json anonymousAccessJson(const nlohmann::json& document);

}  // namespace arvane::settings
