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
#include "app/bootstrap/StepRunner.h"
#include "app/features/Feature.h"
#include "core/base/EnvironmentSecrets.h"

namespace arvane::drivers {
class DeviceConnectionManager;
class TagGroupManagerSource;
}  // namespace arvane::drivers

namespace arvane::reporting {
class ReportRunStore;
class ReportRunner;
class SchedulerService;
}

namespace arvane::historian {
class Historian;
}  // namespace arvane::historian

namespace arvane::transforms {
class IScriptRunner;
}  // namespace arvane::transforms

namespace arvane::websocket {
class WebSocketServer;
class IScriptRunner;
}

namespace arvane::services {
class TagAccessPolicy;
class IdempotencyStore;
class TagService;
}

namespace arvane::mcp {
class McpService;
}

namespace arvane::ai {
class AiService;
}

namespace arvane::stores {
class UserPreferenceStore;
class DownloadManager;
}

namespace arvane::settings {
class SecurityLiveState;
}

namespace arvane::api {
class ControllerProviders;
struct ControllerConfig;
struct HistorianControllerDeps;
class IClientSessions;
class IClientNotices;
class WorkspaceGate;
class RestServer;
class StartupGate;
class IStatusSource;
class LiveNotifications;
struct ConfigLiveHooks;
struct AiBackupHooks;
}

namespace arvane::security::auth {
class AuthManager;
class CommissioningState;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::outbound {
class OutboundHttp;
class WebhookRunner;
class MailSender;
class SmsSender;
class VoiceSender;
class EmailDeliveryDriver;
class SmsDeliveryDriver;
class VoiceDeliveryDriver;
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
}

namespace arvane::alarms {
class AlarmManager;
}

namespace arvane::notifications {
class AlarmNotificationService;
}

namespace arvane::app {

class SourceControlWiring;
class SystemTagPublisher;
class RetentionWorker;

// Creates, owns, starts and stops every long-lived service of the gateway, in
// thirteen ordered steps behind the start-up gate, and stops them in reverse.
// Services of subsystems that are not part of this build are left out of
// their step with one info line.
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
    StepResult buildHistorian();
    StepResult wireCoreSubscribers();
    StepResult startScriptEngine();
    StepResult buildAuthAndAudit();
    StepResult startSystemTagPublisher();
    StepResult buildTagGroupManager();
    StepResult loadDevices();
    StepResult buildAlarmManager();
    StepResult buildApiLayer();
    StepResult wireWebSocketServer();
    StepResult startSchedulerAndMail();
    void startNotificationService();
    StepResult openStartupGate();
    // Starts the features of `phase` in list order; with `providers`, then
    // has every feature add the providers of its controllers.
    StepResult startFeatures(FeaturePhase phase, api::ControllerProviders* providers = nullptr);
    // Adds the providers of the core's controllers, made from the members
    // below (CoreControllers.cpp).
    void addCoreControllers(api::ControllerProviders& providers);
    // What the history routes are made from, for the wired controller and
    // the security profile's own.
    api::HistorianControllerDeps historianControllerDeps(const api::ControllerConfig& config) const;
    // Ends the work under way of every feature, newest first.
    void quiesceFeatures();

    // The variables the project names as holding credentials leave the
    // environment too, before the script engine starts.
    void takeConfiguredCredentials();
    StepResult checkProjectBeforeWriting(const std::filesystem::path& projectPath);
    void openProjectRepository(bool migrated);
    void stopServer();
    void warmWebAssets();
    bool auditRetentionStep();
    bool alarmRetentionStep();
    core::TagManager* tagManager() const;
    void registerAiReadTools();
    void guardUserToolsOnSave();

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
    // After the runtime bundle, so it goes before the tag manager that calls it.
    std::unique_ptr<alarms::AlarmManager> alarmManager_;
    std::unique_ptr<RetentionWorker> alarmRetention_;
    std::unique_ptr<historian::Historian> historian_;
    std::unique_ptr<core::ISecretStore> secretStore_;
    // The project document, parsed once; every later reader takes its
    // section from here and every change is saved through it.
    std::unique_ptr<core::ConfigService> configService_;
    // The gateway folder's repository; outlives the web server whose routes reach it.
    std::unique_ptr<SourceControlWiring> sourceControl_;
    std::unique_ptr<core::ProjectConfig> projectConfig_;
    std::unique_ptr<security::auth::AuthManager> authManager_;
    // The one-time commissioning token and the failed attempts, for the
    // commissioning routes; outlives the web server.
    std::unique_ptr<security::auth::CommissioningState> commissioning_;
    std::unique_ptr<security::AuditLogger> auditLogger_;
    // The guarded client of the gateway's own HTTP calls (scripts, webhooks).
    std::unique_ptr<outbound::OutboundHttp> outboundHttp_;
    // Mail, SMS and voice senders, made whether or not they are configured,
    // and the alarm-notification drivers over them (after the senders, so
    // they go first).
    std::unique_ptr<outbound::MailSender> mailSender_;
    std::unique_ptr<outbound::SmsSender> smsSender_;
    std::unique_ptr<outbound::VoiceSender> voiceSender_;
    std::unique_ptr<outbound::EmailDeliveryDriver> emailDriver_;
    std::unique_ptr<outbound::SmsDeliveryDriver> smsDriver_;
    std::unique_ptr<outbound::VoiceDeliveryDriver> voiceDriver_;
    // Sends through the client above, so it goes first.
    std::unique_ptr<outbound::WebhookRunner> webhookRunner_;
    std::unique_ptr<SystemTagPublisher> systemTagPublisher_;
    std::unique_ptr<core::TagQualityMonitor> tagQualityMonitor_;
    // Shares the runtime bundle's tag manager without owning it: the device
    // connection manager takes a shared pointer.
    std::shared_ptr<core::TagManager> sharedTagManager_;
    std::unique_ptr<drivers::TagGroupManagerSource> tagGroupSource_;
    std::unique_ptr<drivers::DeviceConnectionManager> deviceConnectionManager_;
    std::unique_ptr<RetentionWorker> auditRetention_;
    std::unique_ptr<stores::DownloadManager> downloadManager_;
    std::unique_ptr<api::IStatusSource> statusSource_;
    // Before the WebSocket server, so it outlives the server that calls it.
    std::unique_ptr<websocket::IScriptRunner> scriptRunner_;
    // Script and node steps of value transforms; before the servers that call it.
    std::unique_ptr<transforms::IScriptRunner> transformScripts_;
    std::unique_ptr<websocket::WebSocketServer> webSocketServer_;
    // The running side of the security profile; before the e-signature chain
    // and the web server, which record into it and read it, so it outlives both.
    std::unique_ptr<settings::SecurityLiveState> securityLive_;
    // Filled in before the API is wired; the configuration controllers copy it.
    std::unique_ptr<api::ConfigLiveHooks> configLiveHooks_;
    std::unique_ptr<api::IClientSessions> clientSessions_;
    // Reload and workspace notices the REST API sends to every browser.
    std::unique_ptr<api::IClientNotices> clientNotices_;
    // Outlives the web server whose preference routes use it.
    std::unique_ptr<stores::UserPreferenceStore> userPreferences_;
    // Consulted by the routes of optional workspaces; outlives the web server.
    std::unique_ptr<api::WorkspaceGate> workspaceGate_;
    // Stopped in teardown; goes before the services it writes through.
    std::unique_ptr<notifications::AlarmNotificationService> notificationService_;
    // Handed to the web server before the service above starts; outlives the server.
    std::unique_ptr<api::LiveNotifications> liveNotifications_;
    std::unique_ptr<reporting::ReportRunStore> reportRunStore_;
    std::unique_ptr<reporting::ReportRunner> reportRunner_;
    std::unique_ptr<reporting::SchedulerService> reportScheduler_;
    // The AI section of configuration backups; emptied when the AI service stops.
    std::unique_ptr<api::AiBackupHooks> aiBackupHooks_;
    // Maps, discovery, cameras, the OPC UA server, SSO, e-signatures: each
    // owns its objects.
    // Before the web server, so they outlive its handlers; after the core
    // they use, so they go first.
    std::vector<std::unique_ptr<Feature>> features_;
    // What the features hand the core as they start.
    FeatureExports featureExports_;
    std::unique_ptr<api::RestServer> restServer_;
    // Declared last so it goes first: it holds the authentication manager
    // and the audit logger, and its stop() is on the teardown list.
    std::unique_ptr<ai::AiService> aiService_;
    // The MCP keys and sessions; it calls the AI service's tools, so it goes first.
    std::unique_ptr<mcp::McpService> mcpService_;
    std::jthread serverThread_;
    std::vector<std::uint64_t> globalSubscriptions_;
    StepRunner steps_;
    std::atomic<bool> serverStopped_{false};
    std::string webRoot_;
    bool running_ = false;
    bool tornDown_ = false;
};

}  // namespace arvane::app
