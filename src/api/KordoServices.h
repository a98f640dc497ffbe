#pragma once

#include <string>

// Services are owned by the bootstrap; everything here is a non-owning pointer
// that may be null while the owning subsystem is missing. The types are only
// declared so that this record never pulls a subsystem's headers into the API.

namespace arvane::historian {
class Historian;
}

namespace arvane::core {
class TagManager;
class UdtManager;
class TagGroupManager;
class TagQualityMonitor;
class DeviceTagRegistry;
class ConfigService;
}

namespace arvane::core {
class ISecretStore;
}

namespace arvane::alarms {
class AlarmManager;
}

namespace arvane::expressions {
class ExpressionEngine;
}

namespace arvane::drivers {
class DeviceConnectionManager;
}  // namespace arvane::drivers

namespace arvane::drivers::discovery {
class DiscoverySearches;
}

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::reporting {
class ReportRunStore;
class ReportRunner;
}

namespace arvane::transforms {
class IScriptRunner;
}

namespace arvane::services {
class IdempotencyStore;
class TagAccessPolicy;
class TagService;
}

namespace arvane::security::auth {
class AuthManager;
class CommissioningState;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::stores {
class DownloadManager;
class UserPreferenceStore;
}

namespace arvane::settings {
class SecurityLiveState;
class HttpsListenerState;
}

namespace arvane::api {
class WebSocketServer;
class IClientSessions;
class SourceControl;
class IStatusSource;
class IDeviceDirectory;
class StatusBoard;
class LiveNotifications;
struct ConfigLiveHooks;
class StartupGate;
class IClientNotices;
class WorkspaceGate;
}

namespace arvane::security::oidc {
class OidcService;
}

namespace arvane::outbound {
class OutboundHttp;
class MailSender;
class SmsSender;
class VoiceSender;
}

namespace arvane::api::system_endpoints {
struct AuditChainAccess;
}

namespace arvane::signatures {
class ESignatureService;
}

namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::ai {
class AiService;
}

namespace arvane::mcp {
class McpService;
}

namespace arvane::video {
class CameraService;
}

namespace arvane::maps {
class MapService;
}

namespace arvane::api {

struct AiBackupHooks;

struct KordoServices {
  core::TagManager* tagManager = nullptr;
  historian::Historian* historian = nullptr;
  security::auth::AuthManager* authManager = nullptr;
  security::AuditLogger* auditLogger = nullptr;
  scripting::ScriptEngine* scriptEngine = nullptr;
  // Runs the script steps of value transforms; null while no engine is present.
  transforms::IScriptRunner* transformScripts = nullptr;
  core::UdtManager* udtManager = nullptr;
  drivers::DeviceConnectionManager* deviceConnectionManager = nullptr;
  // The device connections as the device API sees them; when null, the API
  // reads deviceConnectionManager.
  api::IDeviceDirectory* deviceDirectory = nullptr;
  alarms::AlarmManager* alarmManager = nullptr;
  stores::DownloadManager* downloadManager = nullptr;
  reporting::ReportRunStore* reportRunStore = nullptr;
  // Renders a project's reports and records their runs.
  reporting::ReportRunner* reportRunner = nullptr;
  core::TagGroupManager* tagGroupManager = nullptr;
  core::TagQualityMonitor* tagQualityMonitor = nullptr;
  core::DeviceTagRegistry* deviceTagRegistry = nullptr;
  stores::UserPreferenceStore* userPreferenceStore = nullptr;
  api::WebSocketServer* webSocketServer = nullptr;
  // Reload and workspace notices to every open browser; null while no
  // WebSocket server runs (the notices are then skipped).
  api::IClientNotices* clientNotices = nullptr;
  // Which optional workspaces are withheld; null: every one counts as installed.
  api::WorkspaceGate* workspaceGate = nullptr;
  // The WebSocket server's client sessions, for the sessions endpoint.
  api::IClientSessions* clientSessions = nullptr;
  signatures::ESignatureService* eSignatureService = nullptr;
  // The gateway's own OPC UA server; null while it is not built.
  opcua_server::OpcUaServerEngine* opcUaServerEngine = nullptr;
  core::ISecretStore* secretStore = nullptr;
  expressions::ExpressionEngine* expressionEngine = nullptr;
  api::SourceControl* sourceControl = nullptr;
  std::string sourceControlUnavailableReason;
  ai::AiService* aiService = nullptr;
  // The MCP keys, settings and sessions beside the AI service; null without it.
  mcp::McpService* mcpService = nullptr;
  // The AI section of configuration backups, filled by the AI controller;
  // when null, backups carry no such section.
  api::AiBackupHooks* aiBackupHooks = nullptr;
  // The one writer of the project document.
  core::ConfigService* configService = nullptr;
  // What the status worker samples (tag count, [SYSTEM] tags, service flags,
  // device states). The bootstrap supplies an adapter over the real services;
  // null means every figure keeps its default.
  const api::IStatusSource* statusSource = nullptr;
  // The OpenID Connect relying party; null when single sign-on is not built.
  security::oidc::OidcService* oidcService = nullptr;
  // Who may read and write which tag: the one policy of every door, rebuilt
  // by the routes that save what it is built from.
  services::TagAccessPolicy* tagAccessPolicy = nullptr;
  // The tag operations over that policy, for every door alike; when null,
  // the tag routes answer 503 and the other controllers show no tag to
  // anonymous callers.
  services::TagService* tagService = nullptr;
  // The one store of keyed replies, the tag service's own: keyed signings
  // replay from it too (their keys never meet a plain write's).
  services::IdempotencyStore* idempotency = nullptr;
  // The e-signature chain as the system routes check it; null when no chain
  // runs on this gateway.
  const api::system_endpoints::AuditChainAccess* auditChain = nullptr;
  // The latest status sample; the web server that samples it fills this in.
  const api::StatusBoard* statusBoard = nullptr;
  // The guarded client of the gateway's own HTTP calls, which saved
  // outboundHttp settings are applied to.
  outbound::OutboundHttp* outboundHttp = nullptr;
  // The running mail sender, which saved smtp settings are applied to.
  outbound::MailSender* mailSender = nullptr;
  // The running SMS and voice senders, which saved sms settings are applied to.
  outbound::SmsSender* smsSender = nullptr;
  outbound::VoiceSender* voiceSender = nullptr;
  // The running alarm notification service, which saved notification settings
  // are applied to; it is put in after the API is wired.
  const api::LiveNotifications* notifications = nullptr;
  // Where the configuration routes hand saved sso and origin settings; each
  // configuration controller copies them when it is made.
  const api::ConfigLiveHooks* configLiveHooks = nullptr;
  // Whether the gateway has finished starting; the web server that serves
  // through it fills this in.
  api::StartupGate* startupGate = nullptr;
  // The web server's HTTPS-only switch and bound HTTPS port; the web server
  // fills this in.
  settings::HttpsListenerState* httpsListener = nullptr;
  // The running side of the security profile: chain, last verification,
  // limits in force and the services the profile switches live.
  settings::SecurityLiveState* securityLiveState = nullptr;
  // The first-run commissioning token and failed attempts; when null, the
  // commissioning routes keep a state of their own that holds no token.
  security::auth::CommissioningState* commissioning = nullptr;
  // Where device searches run, two at most at a time; when null, the device
  // discovery routes answer 503.
  drivers::discovery::DiscoverySearches* discoverySearches = nullptr;
  // The configured cameras and what talks to them; when null, the camera
  // routes answer 503.
  video::CameraService* cameraService = nullptr;
  // The street map's live settings, tile cache and upstream proxy.
  maps::MapService* mapService = nullptr;
};

}  // namespace arvane::api
