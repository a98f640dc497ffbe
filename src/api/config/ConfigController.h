#pragma once
// REST face of the gateway document under /api/config/: gateway settings,
// accounts and their policies, providers, device connections, script switches
// and tag definitions. Every change is one edit of the document through the
// configuration service, then applied to the running service that owns it,
// audited, and answered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/ConfigLiveHooks.h"
#include "api/Controller.h"
#include "security/auth/Capability.h"
#include "security/auth/TokenClaims.h"

namespace arvane::ai {
class AiService;
}

namespace arvane::core {
class ConfigService;
class DeviceTagRegistry;
class IExpressionEngine;
class ISecretStore;
class TagManager;
}  // namespace arvane::core

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::outbound {
class MailSender;
class OutboundHttp;
class SmsSender;
class VoiceSender;
}  // namespace arvane::outbound

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::services {
class TagAccessPolicy;
}

namespace arvane::settings {
class HttpsListenerState;
class SecurityLiveState;
}  // namespace arvane::settings

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

class IRequestWorkers;

struct AiBackupHooks;
class LiveNotifications;

class ConfigController final : public Controller {
public:
    using SeenOriginRow = api::SeenOriginRow;
    using OriginHooks = api::OriginHooks;

    // The device hooks are bound to the services' device connection manager.
    struct DeviceHooks {
        std::function<bool(const nlohmann::json& entry)> add;
        std::function<bool(const std::string& name)> remove;
        std::function<bool(const std::string& name, const nlohmann::json& entry)> replace;
        std::function<void(const nlohmann::json& document)> applyDefaults;
    };

    // What the configuration routes edit and the running services they apply
    // saved sections to. The core's own objects, there on every running
    // gateway, are references; the objects of features (devices, AI, the
    // senders, notifications) are pointers, null where that feature is not
    // in the gateway's list: a section with no running service to take it
    // keeps its saved value on disk until the next start.
    struct Deps {
        // The one writer of the project document.
        core::ConfigService& configService;
        security::auth::AuthManager& authManager;
        security::AuditLogger& auditLogger;
        // Where secrets named by the document are kept.
        core::ISecretStore& secretStore;
        // Where saved sso and origin settings go, as the server completed them.
        ConfigLiveHooks live = {};
        // The devices feature's connections, which saved devices are applied to.
        drivers::DeviceConnectionManager* deviceConnectionManager = nullptr;
        // Every driver key a device entry may name: the keys of the gateway's
        // driver registry and "opc-ua". A device of another key is refused.
        std::vector<std::string> driverKeys = {};
        // Checks and registers expression tags; null when the project's
        // loader was given no expression engine: not checked.
        core::IExpressionEngine* expressionEngine = nullptr;
        core::TagManager& tagManager;
        core::DeviceTagRegistry& deviceTagRegistry;
        // Rebuilt when tag access is saved.
        services::TagAccessPolicy& tagAccessPolicy;
        // The AI feature's section of backups and the agent checks of a
        // restore; null: backups carry no AI section.
        AiBackupHooks* aiBackupHooks = nullptr;
        ai::AiService* aiService = nullptr;
        // The senders feature's running senders a restore applies its sections to.
        outbound::MailSender* mailSender = nullptr;
        outbound::SmsSender* smsSender = nullptr;
        outbound::VoiceSender* voiceSender = nullptr;
        // The notifications feature's live side.
        const LiveNotifications* notifications = nullptr;
        // The gateway's own HTTP client, running security side and HTTPS
        // switch, which a restore applies its sections to.
        outbound::OutboundHttp& outboundHttp;
        settings::SecurityLiveState& securityLiveState;
        settings::HttpsListenerState& httpsListener;
        // Where saves, restores and backups run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    ConfigController(Deps deps, const ControllerConfig& config);
    ~ConfigController() override;

    void bind(ControllerHandlers& handlers) override;

    // Brings the saved lockout policy into force; run once when wired.
    void applySavedLockoutPolicy();

    // Gateway settings, providers, scripts, tag access.
    void getKordoConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postKordoConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getClientConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getTagAccess(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putTagAccess(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postConfigProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void deleteConfigProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void getConfigScripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void patchConfigScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);

    // Accounts, roles and their policies.
    void getConfigUsers(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postConfigUser(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void patchConfigUser(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void deleteConfigUser(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void postRevokeUserTokens(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void deleteUserMfa(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void getConfigRoles(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postConfigRole(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfigRole(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void deleteConfigRole(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void getPasswordPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putPasswordPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getLockoutPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putLockoutPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Device connections.
    void getConfigDevices(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postConfigDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void patchConfigDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void deleteConfigDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);

    // WebSocket origin policy.
    void getAllowedOrigins(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putAllowedOrigins(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Connection defaults.
    void getDeviceSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postDeviceSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getOpcUaConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postOpcUaConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Backup.
    void getBackupPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putBackupPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getBackup(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postBackup(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postRestore(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Single sign-on settings.
    void getSsoConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putSsoConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Tag definitions.
    void getConfigTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getConfigTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path);
    void postConfigTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void deleteConfigTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path);
    void patchConfigTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path);
    void getConfigTagsExport(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postConfigTagsImport(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    // A change of the document that the handler refuses: nothing is saved.
    struct Refusal {
        Refusal(int status, std::string text, std::shared_ptr<const nlohmann::json> detail = nullptr)
            : status(status), text(std::move(text)), detail(std::move(detail)) {}
        int status;
        std::string text;
        // A reply body richer than {"error": text}, when the refusal has one.
        std::shared_ptr<const nlohmann::json> detail;
    };
    void refuse(web::ResponseCallback& cb, const Refusal& refusal) const;
    using Edit = std::function<std::optional<Refusal>(nlohmann::json& document)>;

    // One edit of the document. Refused: the refusal; saved or declined: none.
    std::optional<Refusal> edit(const Edit& change);
    std::shared_ptr<const nlohmann::json> document() const;
    void audit(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req, const std::string& action,
               const std::string& target, const std::string& result) const;
    void auditChange(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                     const std::string& action, const std::string& target, const std::string& oldValue,
                     const std::string& newValue) const;
    void syncPasswordPolicy() const;
    void sendConfigBackup(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                          web::ResponseCallback&& cb, std::string passphrase, bool passphraseRoute);
    struct RestoreJob;
    void restoreChecked(const std::shared_ptr<RestoreJob>& job);
    void finishRestore(RestoreJob& job);
    // The AI section of a backup for this caller (null when none), and its
    // restore: empty when restored, else why not.
    nlohmann::json vyraSection(const security::auth::TokenClaims& caller) const;
    std::string restoreVyraSection(const security::auth::TokenClaims& caller, const nlohmann::json& section) const;
    // Runs slow work (key derivation) off the web threads; joined when the controller goes.
    void runInBackground(std::function<void()> work);
    void saveConnectionDefaults(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& section);
    void applyTagPolicies() const;
    void registerTagLive(const nlohmann::json& entry, const nlohmann::json& provider, const nlohmann::json& document,
                         const nlohmann::json* previous = nullptr) const;

    const Deps services_;
    core::ConfigService* config_;  // the gateway's; never null
    core::IExpressionEngine* expressions_ = nullptr;
    // Copied at the making; empty when wired without them.
    const ConfigLiveHooks live_;
    std::uint16_t httpPort_;
    DeviceHooks devices_;
    std::atomic<int> sealing_{0};
    struct Job {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex jobsMutex_;
    std::list<Job> jobs_;
    // Every change rewrites the project file (and a restore, the secrets
    // too): never on a web thread.
    const std::unique_ptr<system_endpoints::BoundedWorkers> ownSaveWorkers_;
    IRequestWorkers* const saveWorkers_;
};

// The routes of ConfigController (ConfigRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kConfigControllerRow;

}  // namespace arvane::api
