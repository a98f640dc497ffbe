#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandLine.h"
#include "app/RuntimePaths.h"
#include "app/features/Feature.h"
#include "app/lifecycle/StepRunner.h"
#include "core/base/EnvironmentSecrets.h"

namespace arvane::drivers {
class DeviceConnectionManager;
}  // namespace arvane::drivers

namespace arvane::historian {
class Historian;
}  // namespace arvane::historian

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::services {
class TagAccessPolicy;
class IdempotencyStore;
class TagService;
}  // namespace arvane::services

namespace arvane::stores {
class UserPreferenceStore;
class DownloadManager;
}  // namespace arvane::stores

namespace arvane::settings {
class SecurityLiveState;
}

namespace arvane::api {
class ControllerProviders;
struct ControllerConfig;
struct ControllerRow;
class WorkspaceGate;
class RestServer;
class StartupGate;
class IStatusSource;
struct ConfigLiveHooks;
}  // namespace arvane::api

namespace arvane::security::auth {
class AuthManager;
class CommissioningState;
}  // namespace arvane::security::auth

namespace arvane::security {
class AuditLogger;
}

namespace arvane::outbound {
class OutboundHttp;
}

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {
class ConfigService;
class ConfigStore;
class ProjectConfig;
class TagGroupManager;
class TagQualityMonitor;
class TagManager;
struct RuntimeBundle;
}  // namespace arvane::core

namespace arvane::alarms {
class AlarmManager;
}

namespace arvane::app {

class SystemTagPublisher;
class RetentionWorker;

// Creates, owns, starts and stops the core of the gateway (configuration,
// tags, auth, audit, web server) and starts its features (gatewayFeatures())
// at their phases, in ordered steps behind the start-up gate; everything
// started stops in reverse through the step runner.
class KordoBootstrap final {
public:
    KordoBootstrap(CommandLineOptions options, RuntimePaths paths);
    ~KordoBootstrap();
    KordoBootstrap(const KordoBootstrap&) = delete;
    KordoBootstrap& operator=(const KordoBootstrap&) = delete;

    // Success (nullopt) or the error text of the first failing step, after its
    // teardown ran. Called once.
    StepResult run();
    // Runs the teardown list once; later calls do nothing.
    void shutdown();

    bool running() const noexcept { return running_; }
    // The plain and TLS ports the web server bound (0: not open).
    std::uint16_t boundPlainPort() const;
    std::uint16_t boundTlsPort() const;
    // Closed until the last step; the web server and the health routes read it.
    api::StartupGate& startupGate() const { return *startupGate_; }

private:
    StepResult loadConfiguration();
    StepResult launchServer();
    StepResult startScriptEngine();
    StepResult buildAuthAndAudit();
    StepResult startSystemTagPublisher();
    StepResult buildTagGroupManager();
    StepResult loadDevices();
    StepResult buildApiLayer();
    void attachWebSocketHandlers();
    StepResult startSchedulerAndMail();
    StepResult openStartupGate();
    // Only the route table: the core's objects stay unmade, nothing is taken
    // from the environment and nothing starts (GatewayRoutes.h).
    struct TableOnly {};
    explicit KordoBootstrap(TableOnly);
    friend std::vector<api::ControllerRow> gatewayRouteTable();

    // The core as the features see it, as far as the start-up has come.
    FeatureCore featureCore();
    // Starts the features of `phase` in list order.
    StepResult startFeatures(FeaturePhase phase);
    // Adds the rows and providers of the core's controllers, made from the
    // members below (CoreControllers.cpp), then every feature's, in list
    // order: the route table and who makes each of its controllers.
    void addControllers(api::ControllerProviders& providers);
    void addCoreControllers(api::ControllerProviders& providers);
    // The rows `addControllers` adds, gathered without making anything.
    std::vector<api::ControllerRow> declaredRoutes();
    // Ends the work under way of every feature, newest first.
    void quiesceFeatures();

    // The variables the project names as holding credentials leave the
    // environment too, before the script engine starts.
    void takeConfiguredCredentials();
    StepResult checkProjectBeforeWriting(const std::filesystem::path& projectPath);
    // Starts the features that follow the project from its migration on.
    StepResult openProjectRepository(bool migrated);
    void stopServer();
    void warmWebAssets();
    bool auditRetentionStep();
    core::TagManager* tagManager() const;
    // The objects of the features the core itself reaches; null while the
    // feature has not started.
    historian::Historian* historian() const;
    scripting::ScriptEngine* scriptEngine() const;
    drivers::DeviceConnectionManager* deviceConnections() const;
    alarms::AlarmManager* alarmManager() const;
    websocket::WebSocketServer* webSocketServer() const;

    CommandLineOptions options_;
    RuntimePaths paths_;
    // Taken out of the environment before anything else runs, so no script
    // and no child process finds a credential there.
    core::EnvironmentSecrets environmentSecrets_;
    // Made with the bootstrap, so it counts the start from there; outlives
    // the web server that reads it.
    std::unique_ptr<api::StartupGate> startupGate_;
    // Loads, saves and the document lock of the project; everything below
    // that reads or saves the project reaches it, so it goes last.
    std::shared_ptr<core::ConfigStore> configStore_;
    // Who may read and write which tag, for every door alike; before every
    // service that asks it, so it goes last.
    std::unique_ptr<services::TagAccessPolicy> tagAccessPolicy_;
    // The replies of keyed writes, and the one tag service over the policy
    // and this store that every door asks; it outlives every door.
    std::unique_ptr<services::IdempotencyStore> idempotency_;
    std::unique_ptr<services::TagService> tagService_;
    std::unique_ptr<core::TagGroupManager> tagGroupManager_;
    std::unique_ptr<core::RuntimeBundle> runtime_;
    std::unique_ptr<core::ISecretStore> secretStore_;
    // The project document, parsed once; every later reader takes its
    // section from here and every change is saved through it.
    std::unique_ptr<core::ConfigService> configService_;
    std::unique_ptr<core::ProjectConfig> projectConfig_;
    std::unique_ptr<security::auth::AuthManager> authManager_;
    // The one-time commissioning token and the failed attempts, for the
    // commissioning routes; outlives the web server.
    std::unique_ptr<security::auth::CommissioningState> commissioning_;
    std::unique_ptr<security::AuditLogger> auditLogger_;
    // The guarded client of the gateway's own HTTP calls (scripts, webhooks).
    std::unique_ptr<outbound::OutboundHttp> outboundHttp_;
    std::unique_ptr<SystemTagPublisher> systemTagPublisher_;
    std::unique_ptr<core::TagQualityMonitor> tagQualityMonitor_;
    std::unique_ptr<RetentionWorker> auditRetention_;
    std::unique_ptr<stores::DownloadManager> downloadManager_;
    std::unique_ptr<api::IStatusSource> statusSource_;
    // The running side of the security profile; before the e-signature chain
    // and the web server, which record into it and read it, so it outlives both.
    std::unique_ptr<settings::SecurityLiveState> securityLive_;
    // Filled in before the API is wired; the configuration controllers copy it.
    std::unique_ptr<api::ConfigLiveHooks> configLiveHooks_;
    // Outlives the web server whose preference routes use it.
    std::unique_ptr<stores::UserPreferenceStore> userPreferences_;
    // Consulted by the routes of optional workspaces; outlives the web server.
    std::unique_ptr<api::WorkspaceGate> workspaceGate_;
    // Each owns its objects. Before the web server, so they outlive its
    // handlers; after the core they use, so they go first, newest first.
    std::vector<std::unique_ptr<Feature>> features_;
    // What the features hand the core as they start.
    FeatureExports featureExports_;
    std::unique_ptr<api::RestServer> restServer_;
    // The route table the web server declared at its start; the providers
    // added once the API is built must make exactly its rows.
    std::vector<std::string> servedRows_;
    std::jthread serverThread_;
    StepRunner steps_;
    std::atomic<bool> serverStopped_{false};
    std::string webRoot_;
    bool projectMigrated_ = false;
    bool running_ = false;
    bool tornDown_ = false;
};

}  // namespace arvane::app
