// The one table of REST controllers. Each row names a controller, its routes
// in declaration order and the factory that makes it when the server is wired.

#include "api/ControllerRegistry.h"

#include <algorithm>

#include "api/ControllerFactories.h"

namespace arvane::api {

// Lives beside the gateway's OPC UA server engine, which it reaches through the services.
std::unique_ptr<Controller> makeOpcUaServerController(const KordoServices& services,
                                                      const ControllerConfig& config);
// Hands its searches to the search pool in the services, which the bootstrap stops.
std::unique_ptr<Controller> makeDeviceDiscoveryController(const KordoServices& services,
                                                          const ControllerConfig& config);

namespace {

constexpr bool kRegex = true;
constexpr bool kUpload = true;

constexpr RouteSpec kOutboundHttpRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/outbound-http"},
    {"putConfig", "PUT OPTIONS", "/api/config/outbound-http"},
};
constexpr RouteSpec kSecurityProfileRoutes[] = {
    {"getProfile", "GET OPTIONS", "/api/config/security-profile"},
    {"applyProfile", "POST OPTIONS", "/api/config/security-profile/apply"},
    {"getHttpsOnly", "GET OPTIONS", "/api/config/https-only"},
    {"putHttpsOnly", "PUT OPTIONS", "/api/config/https-only"},
    {"getAnonymousAccess", "GET OPTIONS", "/api/config/anonymous-access"},
    {"putAnonymousAccess", "PUT OPTIONS", "/api/config/anonymous-access"},
    {"getAuditChain", "GET OPTIONS", "/api/config/audit-chain"},
    {"putAuditChain", "PUT OPTIONS", "/api/config/audit-chain"},
    {"verifyAuditChain", "POST OPTIONS", "/api/config/audit-chain/verify"},
    {"getReportLimits", "GET OPTIONS", "/api/config/report-limits"},
    {"putReportLimits", "PUT OPTIONS", "/api/config/report-limits"},
    {"getMfaPolicy", "GET OPTIONS", "/api/config/mfa-policy"},
    {"putMfaPolicy", "PUT OPTIONS", "/api/config/mfa-policy"},
};
constexpr RouteSpec kDeviceDiscoveryRoutes[] = {
    {"discover", "POST OPTIONS", "/api/config/device-discovery"},
    {"getState", "GET OPTIONS", "/api/config/device-discovery/state"},
    {"putState", "PUT OPTIONS", "/api/config/device-discovery/state"},
};
constexpr RouteSpec kCommissioningRoutes[] = {
    {"getState", "GET OPTIONS", "/api/commissioning"},
    {"createFirstAdmin", "POST OPTIONS", "/api/commissioning/admin"},
};
constexpr RouteSpec kSmtpConfigRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/smtp"},
    {"putConfig", "PUT OPTIONS", "/api/config/smtp"},
};
constexpr RouteSpec kSystemRoutes[] = {
    {"getHealth", "GET OPTIONS", "/health"},
    {"getHealthReady", "GET OPTIONS", "/health/ready"},
    {"getStatus", "GET OPTIONS", "/api/status"},
    {"getLogs", "GET OPTIONS", "/api/logs"},
    {"postLogLevel", "POST OPTIONS", "/api/logs/level"},
    {"getAuditLog", "GET OPTIONS", "/api/audit/log"},
    {"getEsignChainVerify", "GET OPTIONS", "/api/audit/esign/verify"},
    {"postShutdown", "POST OPTIONS", "/api/system/shutdown"},
};
constexpr RouteSpec kSmsConfigRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/sms"},
    {"putConfig", "PUT OPTIONS", "/api/config/sms"},
};
constexpr RouteSpec kNotificationRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/notifications"},
    {"putConfig", "PUT OPTIONS", "/api/config/notifications"},
};
constexpr RouteSpec kTagRoutes[] = {
    {"getTags", "GET OPTIONS", "/api/tags"},
    {"createTag", "POST OPTIONS", "/api/tags"},
    {"renameTag", "POST OPTIONS", "/api/tags/rename"},
    {"browseTags", "GET OPTIONS", "/api/tags/browse"},
    {"searchTags", "GET OPTIONS", "/api/tags/search"},
    {"validateTags", "POST OPTIONS", "/api/tags/validate"},
    {"getTagMembers", "GET OPTIONS", "/api/tags/members"},
    {"getTag", "GET OPTIONS", "/api/tags/(\\[.+)", kRegex},
    {"writeTag", "POST OPTIONS", "/api/tags/(\\[.+)", kRegex},
    {"deleteTag", "DELETE OPTIONS", "/api/tags/(\\[.+)", kRegex},
    {"getProviders", "GET OPTIONS", "/api/providers"},
};
constexpr RouteSpec kNamedQueryRoutes[] = {
    {"listQueries", "GET OPTIONS", "/api/projects/{1}/named-queries"},
    {"executeQuery", "POST OPTIONS", "/api/projects/{1}/named-queries/{2}/execute"},
};
constexpr RouteSpec kOidcRoutes[] = {
    {"status", "GET OPTIONS", "/api/auth/oidc/status"},
    {"login", "GET", "/api/auth/oidc/login"},
    {"callback", "GET", "/api/auth/oidc/callback"},
    {"redeem", "POST OPTIONS", "/api/auth/oidc/redeem"},
    {"revokeAll", "POST OPTIONS", "/api/auth/oidc/revoke-all"},
};
constexpr RouteSpec kMapRoutes[] = {
    {"getAdminConfig", "GET OPTIONS", "/api/config/maps"},
    {"putAdminConfig", "PUT OPTIONS", "/api/config/maps"},
    {"getRuntimeConfig", "GET OPTIONS", "/api/maps/config"},
    {"getTile", "GET OPTIONS", "/api/maps/tiles/{1}/{2}/{3}"},
    {"getPmtiles", "GET HEAD OPTIONS", "/api/maps/pmtiles/{1}"},
    {"listPacks", "GET OPTIONS", "/api/maps/packs"},
    {"putPack", "PUT POST OPTIONS", "/api/maps/packs/{1}", false, kUpload},
    {"deletePack", "DELETE OPTIONS", "/api/maps/packs/{1}"},
};
constexpr RouteSpec kConfigRoutes[] = {
    {"getKordoConfig", "GET OPTIONS", "/api/config/kordo"},
    {"postKordoConfig", "POST OPTIONS", "/api/config/kordo"},
    {"getTagAccess", "GET OPTIONS", "/api/config/tag-access"},
    {"putTagAccess", "PUT OPTIONS", "/api/config/tag-access"},
    {"getPasswordPolicy", "GET OPTIONS", "/api/config/password-policy"},
    {"putPasswordPolicy", "PUT OPTIONS", "/api/config/password-policy"},
    {"getLockoutPolicy", "GET OPTIONS", "/api/config/lockout-policy"},
    {"putLockoutPolicy", "PUT OPTIONS", "/api/config/lockout-policy"},
    {"getBackupPolicy", "GET OPTIONS", "/api/config/backup-policy"},
    {"putBackupPolicy", "PUT OPTIONS", "/api/config/backup-policy"},
    {"getAllowedOrigins", "GET OPTIONS", "/api/config/allowed-origins"},
    {"putAllowedOrigins", "PUT OPTIONS", "/api/config/allowed-origins"},
    {"getClientConfig", "GET OPTIONS", "/api/config/client"},
    {"getConfigDevices", "GET OPTIONS", "/api/config/devices"},
    {"postConfigDevice", "POST OPTIONS", "/api/config/devices"},
    {"deleteConfigDevice", "DELETE OPTIONS", "/api/config/devices/{1}"},
    {"patchConfigDevice", "PATCH OPTIONS", "/api/config/devices/{1}"},
    {"getDeviceSettings", "GET OPTIONS", "/api/config/device-settings"},
    {"postDeviceSettings", "POST OPTIONS", "/api/config/device-settings"},
    {"postConfigProvider", "POST OPTIONS", "/api/config/providers"},
    {"deleteConfigProvider", "DELETE OPTIONS", "/api/config/providers/{1}"},
    {"getConfigTags", "GET OPTIONS", "/api/config/tags"},
    {"postConfigTag", "POST OPTIONS", "/api/config/tags"},
    {"getConfigTagsExport", "GET OPTIONS", "/api/config/tags/export"},
    {"postConfigTagsImport", "POST OPTIONS", "/api/config/tags/import"},
    {"deleteConfigTag", "DELETE OPTIONS", "/api/config/tags/(\\[.+)", kRegex},
    {"getConfigTag", "GET OPTIONS", "/api/config/tags/(\\[.+)", kRegex},
    {"patchConfigTag", "PATCH OPTIONS", "/api/config/tags/(\\[.+)", kRegex},
    {"getConfigScripts", "GET OPTIONS", "/api/config/scripts"},
    {"patchConfigScript", "PATCH OPTIONS", "/api/config/scripts/{1}"},
    {"getConfigUsers", "GET OPTIONS", "/api/config/users"},
    {"postConfigUser", "POST OPTIONS", "/api/config/users"},
    {"deleteConfigUser", "DELETE OPTIONS", "/api/config/users/{1}"},
    {"patchConfigUser", "PATCH OPTIONS", "/api/config/users/{1}"},
    {"postRevokeUserTokens", "POST OPTIONS", "/api/config/users/{1}/revoke"},
    {"deleteUserMfa", "DELETE OPTIONS", "/api/config/users/{1}/mfa"},
    {"getConfigRoles", "GET OPTIONS", "/api/config/roles"},
    {"postConfigRole", "POST OPTIONS", "/api/config/roles"},
    {"putConfigRole", "PUT OPTIONS", "/api/config/roles/{1}"},
    {"deleteConfigRole", "DELETE OPTIONS", "/api/config/roles/{1}"},
    {"getOpcUaConfig", "GET OPTIONS", "/api/config/opcua"},
    {"postOpcUaConfig", "POST OPTIONS", "/api/config/opcua"},
    {"getBackup", "GET OPTIONS", "/api/config/backup"},
    {"postBackup", "POST OPTIONS", "/api/config/backup"},
    {"postRestore", "POST OPTIONS", "/api/config/restore"},
    {"getSsoConfig", "GET OPTIONS", "/api/config/sso"},
    {"putSsoConfig", "PUT OPTIONS", "/api/config/sso"},
};
constexpr RouteSpec kProjectAssetsRoutes[] = {
    {"listAssets", "GET OPTIONS", "/api/projects/{1}/assets"},
    {"getAsset", "GET OPTIONS", "/api/projects/{1}/assets/{2}"},
    {"putAsset", "PUT POST OPTIONS", "/api/projects/{1}/assets/{2}", false, kUpload},
    {"deleteAsset", "DELETE OPTIONS", "/api/projects/{1}/assets/{2}"},
};
constexpr RouteSpec kWorkspaceRoutes[] = {
    {"listWorkspaces", "GET OPTIONS", "/api/workspaces"},
    {"setWorkspaces", "PUT OPTIONS", "/api/workspaces"},
    {"clearOverride", "DELETE OPTIONS", "/api/workspaces/override"},
};
constexpr RouteSpec kUserPreferenceRoutes[] = {
    {"getPreferences", "GET OPTIONS", "/api/auth/preferences"},
    {"putPreferences", "PUT OPTIONS", "/api/auth/preferences"},
};
constexpr RouteSpec kTrendExplorerRoutes[] = {
    {"listNotes", "GET OPTIONS", "/api/projects/{1}/trend-explorer/notes"},
    {"addNote", "POST OPTIONS", "/api/projects/{1}/trend-explorer/notes"},
    {"deleteNote", "DELETE OPTIONS", "/api/projects/{1}/trend-explorer/notes/{2}"},
    {"listCharts", "GET OPTIONS", "/api/projects/{1}/trend-explorer/charts"},
    {"saveChart", "PUT OPTIONS", "/api/projects/{1}/trend-explorer/charts/{2}"},
    {"deleteChart", "DELETE OPTIONS", "/api/projects/{1}/trend-explorer/charts/{2}"},
};
constexpr RouteSpec kUdtRoutes[] = {
    {"getDefinitions", "GET OPTIONS", "/api/udts"},
    {"createDefinition", "POST OPTIONS", "/api/udts"},
    {"getInstances", "GET OPTIONS", "/api/udts/instances"},
    {"createInstance", "POST OPTIONS", "/api/udts/instances"},
    {"deleteInstance", "DELETE OPTIONS", "/api/udts/instances"},
    {"updateOverrides", "PUT OPTIONS", "/api/udts/instances/overrides"},
    {"renameInstance", "POST OPTIONS", "/api/udts/instances/rename"},
    {"previewPromotion", "GET OPTIONS", "/api/udts/from-folder/preview"},
    {"promoteFolder", "POST OPTIONS", "/api/udts/from-folder"},
    {"getDefinition", "GET OPTIONS", "/api/udts/{1}"},
    {"updateDefinition", "PUT OPTIONS", "/api/udts/{1}"},
    {"deleteDefinition", "DELETE OPTIONS", "/api/udts/{1}"},
    {"getInstancesByType", "GET OPTIONS", "/api/udts/{1}/instances"},
};
constexpr RouteSpec kTransformRoutes[] = {
    {"preview", "POST OPTIONS", "/api/transforms/preview"},
};
constexpr RouteSpec kTagGroupRoutes[] = {
    {"getTagGroups", "GET OPTIONS", "/api/config/tag-groups"},
    {"putTagGroups", "PUT OPTIONS", "/api/config/tag-groups"},
    {"resolveTagGroup", "GET OPTIONS", "/api/config/tag-groups/resolve"},
    {"assignTagGroups", "POST OPTIONS", "/api/config/tag-groups/assign"},
};
constexpr RouteSpec kSettingsRoutes[] = {
    {"uploadFavicon", "POST", "/api/settings/favicon", false, kUpload},
    {"getFavicon", "GET", "/api/settings/favicon"},
};
constexpr RouteSpec kSessionRoutes[] = {
    {"listSessions", "GET OPTIONS", "/api/sessions"},
    {"terminateSession", "DELETE OPTIONS", "/api/sessions/{1}"},
};
constexpr RouteSpec kScriptingApiRoutes[] = {
    {"describeApi", "GET OPTIONS", "/api/scripting/api"},
};
constexpr RouteSpec kReportRunRoutes[] = {
    {"listRuns", "GET OPTIONS", "/api/reports/{1}/{2}/runs"},
    {"downloadRun", "GET OPTIONS", "/api/reports/{1}/{2}/runs/{3}/download"},
    {"deleteRun", "DELETE OPTIONS", "/api/reports/{1}/{2}/runs/{3}"},
};
constexpr RouteSpec kReportListRoutes[] = {
    {"listReports", "GET OPTIONS", "/api/reports/{1}"},
};
constexpr RouteSpec kProjectTemplateRoutes[] = {
    {"listTemplates", "GET OPTIONS", "/api/project-templates"},
    {"createTemplate", "POST OPTIONS", "/api/project-templates"},
    {"getTemplate", "GET OPTIONS", "/api/project-templates/{1}"},
    {"deleteTemplate", "DELETE OPTIONS", "/api/project-templates/{1}"},
    {"getTemplateThumbnail", "GET OPTIONS", "/api/project-templates/{1}/thumbnail"},
    {"listScreenTemplates", "GET OPTIONS", "/api/screen-templates"},
    {"getScreenTemplate", "GET OPTIONS", "/api/screen-templates/{1}"},
    {"listPaletteTemplates", "GET OPTIONS", "/api/palette-templates"},
    {"createPaletteTemplate", "POST OPTIONS", "/api/palette-templates"},
    {"getPaletteTemplate", "GET OPTIONS", "/api/palette-templates/{1}"},
    {"deletePaletteTemplate", "DELETE OPTIONS", "/api/palette-templates/{1}"},
    {"getPaletteThumbnail", "GET OPTIONS", "/api/palette-templates/{1}/thumbnail"},
};
constexpr RouteSpec kOpcUaServerRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/opcua-server"},
    {"putConfig", "PUT OPTIONS", "/api/config/opcua-server"},
    {"getStatus", "GET OPTIONS", "/api/opcua-server/status"},
    {"listClientCertificates", "GET OPTIONS", "/api/opcua-server/client-certificates"},
    {"acceptClientCertificate", "POST OPTIONS", "/api/opcua-server/client-certificates/{1}/accept"},
    {"rejectClientCertificate", "POST OPTIONS", "/api/opcua-server/client-certificates/{1}/reject"},
};
constexpr RouteSpec kVyraAdminRoutes[] = {
    {"getSettings", "GET OPTIONS", "/api/ai/mcp/settings"},
    {"putSettings", "PUT OPTIONS", "/api/ai/mcp/settings"},
    {"listKeys", "GET OPTIONS", "/api/ai/mcp/keys"},
    {"createKey", "POST OPTIONS", "/api/ai/mcp/keys"},
    {"patchKey", "PATCH OPTIONS", "/api/ai/mcp/keys/{1}"},
    {"revokeKey", "DELETE OPTIONS", "/api/ai/mcp/keys/{1}"},
    {"listTools", "GET OPTIONS", "/api/ai/tools"},
};
constexpr RouteSpec kMcpRoutes[] = {
    {"post", "POST", "/api/mcp"},
    {"get", "GET", "/api/mcp"},
    {"remove", "DELETE", "/api/mcp"},
};
constexpr RouteSpec kProposalRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/proposals"},
    {"getOne", "GET OPTIONS", "/api/ai/proposals/{1}"},
    {"approve", "POST OPTIONS", "/api/ai/proposals/{1}/approve"},
    {"reject", "POST OPTIONS", "/api/ai/proposals/{1}/reject"},
    {"restore", "POST OPTIONS", "/api/ai/proposals/{1}/restore"},
    {"proposeOldValue", "POST OPTIONS", "/api/ai/proposals/{1}/propose-old-value"},
};
constexpr RouteSpec kVyraAiRoutes[] = {
    {"getStatus", "GET OPTIONS", "/api/ai/status"},
    {"getSettings", "GET OPTIONS", "/api/ai/settings"},
    {"putSettings", "PUT OPTIONS", "/api/ai/settings"},
    {"listProviders", "GET OPTIONS", "/api/ai/providers"},
    {"createProvider", "POST OPTIONS", "/api/ai/providers"},
    {"updateProvider", "PUT OPTIONS", "/api/ai/providers/{1}"},
    {"deleteProvider", "DELETE OPTIONS", "/api/ai/providers/{1}"},
    {"testProvider", "POST OPTIONS", "/api/ai/providers/{1}/test"},
    {"getUsage", "GET OPTIONS", "/api/ai/usage"},
    {"listTranscripts", "GET OPTIONS", "/api/ai/transcripts"},
    {"exportTranscripts", "GET OPTIONS", "/api/ai/transcripts/export"},
    {"purgeTranscripts", "DELETE OPTIONS", "/api/ai/transcripts"},
    {"chat", "POST OPTIONS", "/api/ai/chat"},
    {"assist", "POST OPTIONS", "/api/ai/assist"},
    {"summary", "POST OPTIONS", "/api/ai/summary"},
};
constexpr RouteSpec kUserToolRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/tools/user"},
    {"getOne", "GET OPTIONS", "/api/ai/tools/user/{1}"},
    {"putOne", "PUT OPTIONS", "/api/ai/tools/user/{1}"},
    {"delOne", "DELETE OPTIONS", "/api/ai/tools/user/{1}"},
    {"test", "POST OPTIONS", "/api/ai/tools/{1}/test"},
};
constexpr RouteSpec kAgentRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/agents"},
    {"runs", "GET OPTIONS", "/api/ai/agents/runs"},
    {"getRun", "GET OPTIONS", "/api/ai/agents/runs/{1}"},
    {"getOne", "GET OPTIONS", "/api/ai/agents/{1}"},
    {"putOne", "PUT OPTIONS", "/api/ai/agents/{1}"},
    {"runNow", "POST OPTIONS", "/api/ai/agents/{1}/run"},
};
constexpr RouteSpec kGitRoutes[] = {
    {"getStatus", "GET OPTIONS", "/api/git/status"},
    {"getLog", "GET OPTIONS", "/api/git/log"},
    {"getDiff", "GET OPTIONS", "/api/git/diff"},
    {"getFile", "GET OPTIONS", "/api/git/file"},
    {"postCommit", "POST OPTIONS", "/api/git/commit"},
    {"getBranches", "GET OPTIONS", "/api/git/branches"},
    {"postBranch", "POST", "/api/git/branches"},
    {"postRestore", "POST OPTIONS", "/api/git/restore"},
    {"postRevert", "POST OPTIONS", "/api/git/revert"},
    {"postCheckout", "POST OPTIONS", "/api/git/checkout"},
};
constexpr RouteSpec kDeviceRoutes[] = {
    {"getDevices", "GET OPTIONS", "/api/devices"},
    {"browseDevice", "GET OPTIONS", "/api/devices/{1}/browse"},
};
constexpr RouteSpec kESignatureRoutes[] = {
    {"signAndExecute", "POST OPTIONS", "/api/audit/sign-and-execute"},
};
constexpr RouteSpec kDownloadRoutes[] = {
    {"getDownloadsInfo", "GET OPTIONS", "/api/downloads/info"},
    {"downloadInstaller", "GET OPTIONS", "/api/downloads/{1}/{2}"},
};
constexpr RouteSpec kHistorianRoutes[] = {
    {"getHistory", "GET OPTIONS", "/api/history"},
    {"getConnections", "GET OPTIONS", "/api/config/historian/connections"},
    {"postConnection", "POST OPTIONS", "/api/config/historian/connections"},
    {"getConnectionStatus", "GET OPTIONS", "/api/config/historian/connections/status"},
    {"getConnectionSchema", "GET OPTIONS", "/api/config/historian/connections/{1}/schema"},
    {"deleteConnection", "DELETE OPTIONS", "/api/config/historian/connections/{1}"},
    {"putConnection", "PUT OPTIONS", "/api/config/historian/connections/{1}"},
};
constexpr RouteSpec kCameraRoutes[] = {
    {"list", "GET OPTIONS", "/api/cameras"},
    {"session", "POST OPTIONS", "/api/cameras/{1}/session"},
    {"webrtcOffer", "POST OPTIONS", "/api/cameras/{1}/webrtc/offer"},
    {"webrtcClose", "DELETE OPTIONS", "/api/cameras/{1}/webrtc/{2}"},
    {"webrtcState", "GET OPTIONS", "/api/cameras/{1}/webrtc/{2}"},
    {"media", "GET OPTIONS", "/api/cameras/{1}/media/{2}"},
    {"mediaFile", "GET OPTIONS", "/api/cameras/{1}/media/{2}/{3}"},
    {"ptz", "POST OPTIONS", "/api/cameras/{1}/ptz"},
    {"ptzPresets", "GET OPTIONS", "/api/cameras/{1}/ptz/presets"},
    {"snapshot", "POST OPTIONS", "/api/cameras/{1}/snapshot"},
    {"snapshots", "GET OPTIONS", "/api/camera-snapshots"},
    {"snapshotImage", "GET OPTIONS", "/api/camera-snapshots/{1}"},
    {"getConfig", "GET OPTIONS", "/api/config/cameras"},
    {"putConfig", "PUT OPTIONS", "/api/config/cameras"},
    {"discover", "POST OPTIONS", "/api/config/cameras/discover"},
    {"probe", "POST OPTIONS", "/api/config/cameras/probe"},
};
constexpr RouteSpec kAuthRoutes[] = {
    {"login", "POST OPTIONS", "/api/auth/login"},
    {"refresh", "POST OPTIONS", "/api/auth/refresh"},
    {"logout", "POST OPTIONS", "/api/auth/logout"},
    {"mfaVerify", "POST OPTIONS", "/api/auth/mfa/verify"},
    {"mfaStatus", "GET OPTIONS", "/api/auth/mfa"},
    {"mfaEnroll", "POST OPTIONS", "/api/auth/mfa/enroll"},
    {"mfaEnrollConfirm", "POST OPTIONS", "/api/auth/mfa/enroll/confirm"},
    {"mfaDisable", "POST OPTIONS", "/api/auth/mfa/disable"},
    {"mfaRecoveryCodes", "POST OPTIONS", "/api/auth/mfa/recovery-codes"},
};
constexpr RouteSpec kAlarmRoutes[] = {
    {"getActive", "GET OPTIONS", "/api/alarms/active"},
    {"getJournal", "GET OPTIONS", "/api/alarms/journal"},
    {"ackAlarm", "POST OPTIONS", "/api/alarms/{1}/ack"},
    {"getShelved", "GET OPTIONS", "/api/alarms/shelved"},
    {"getShelveLog", "GET OPTIONS", "/api/alarms/shelve-log"},
    {"shelveAlarm", "POST OPTIONS", "/api/alarms/{1}/shelve"},
    {"unshelveAlarm", "POST OPTIONS", "/api/alarms/{1}/unshelve"},
};
constexpr RouteSpec kProjectRoutes[] = {
    {"getProjects", "GET OPTIONS", "/api/projects"},
    {"getProject", "GET OPTIONS", "/api/projects/{1}"},
    {"saveProject", "POST OPTIONS", "/api/projects/{1}"},
    {"deleteProject", "DELETE OPTIONS", "/api/projects/{1}"},
    {"listProjectScripts", "GET OPTIONS", "/api/projects/{1}/scripts"},
    {"upsertProjectScript", "POST OPTIONS", "/api/projects/{1}/scripts"},
    {"getProjectScript", "GET OPTIONS", "/api/projects/{1}/scripts/{2}"},
    {"updateProjectScript", "PUT OPTIONS", "/api/projects/{1}/scripts/{2}"},
    {"deleteProjectScript", "DELETE OPTIONS", "/api/projects/{1}/scripts/{2}"},
    {"runComponentEventScript", "POST OPTIONS", "/api/projects/{1}/screens/{2}/components/{3}/events/{4}/{5}/run"},
    {"runComponentMessageHandlerScript", "POST OPTIONS", "/api/projects/{1}/screens/{2}/components/{3}/message-handlers/{4}/actions/{5}/run"},
    {"runNamedScript", "POST OPTIONS", "/api/scripts/{1}/run"},
    {"getProjectStylesheet", "GET OPTIONS", "/api/projects/{1}/stylesheet"},
    {"putProjectStylesheet", "PUT OPTIONS", "/api/projects/{1}/stylesheet"},
};
constexpr RouteSpec kReportRenderRoutes[] = {
    {"renderReport", "POST OPTIONS", "/api/reports/{1}/{2}/render"},
};

// Rows in route declaration order (patterns are tried in this order);
// `wireOrder` is the order in which the server wires them, 0 for the
// controllers that receive their services elsewhere (made after the
// ordered ones when they have a factory, and not part of the order).
constexpr ControllerRow kRegistry[] = {
    {"OutboundHttpController", "arvane::api::OutboundHttpController", 0, kOutboundHttpRoutes, &makeOutboundHttpController},
    {"SecurityProfileController", "arvane::api::SecurityProfileController", 28, kSecurityProfileRoutes,
     &makeSecurityProfileController},
    {"DeviceDiscoveryController", "arvane::api::DeviceDiscoveryController", 9, kDeviceDiscoveryRoutes,
     &makeDeviceDiscoveryController},
    {"CommissioningController", "arvane::api::CommissioningController", 6, kCommissioningRoutes, &makeCommissioningController},
    {"SmtpConfigController", "arvane::api::SmtpConfigController", 0, kSmtpConfigRoutes, &makeSmtpConfigController},
    {"SystemController", "arvane::api::SystemController", 31, kSystemRoutes, &makeSystemController},
    {"SmsConfigController", "arvane::api::SmsConfigController", 0, kSmsConfigRoutes, &makeSmsConfigController},
    {"NotificationController", "arvane::api::NotificationController", 0, kNotificationRoutes, &makeNotificationController},
    {"TagController", "arvane::api::TagController", 32, kTagRoutes, &makeTagController},
    {"NamedQueryController", "arvane::api::NamedQueryController", 18, kNamedQueryRoutes, nullptr},
    {"OidcController", "arvane::api::OidcController", 0, kOidcRoutes, &makeOidcController},
    {"MapController", "arvane::api::MapController", 17, kMapRoutes, nullptr},
    {"ConfigController", "arvane::api::ConfigController", 7, kConfigRoutes, &makeConfigController},
    {"ProjectAssetsController", "arvane::api::ProjectAssetsController", 21, kProjectAssetsRoutes, nullptr},
    {"WorkspaceController", "arvane::api::WorkspaceController", 38, kWorkspaceRoutes, nullptr},
    {"UserPreferenceController", "arvane::api::UserPreferenceController", 37, kUserPreferenceRoutes, nullptr},
    {"TrendExplorerController", "arvane::api::TrendExplorerController", 36, kTrendExplorerRoutes, nullptr},
    {"UdtController", "arvane::api::UdtController", 35, kUdtRoutes, &makeUdtController},
    {"TransformController", "arvane::api::TransformController", 34, kTransformRoutes, &makeTransformController},
    {"TagGroupController", "arvane::api::TagGroupController", 33, kTagGroupRoutes, &makeTagGroupController},
    {"SettingsController", "arvane::api::SettingsController", 30, kSettingsRoutes, nullptr},
    {"SessionController", "arvane::api::SessionController", 29, kSessionRoutes, &makeSessionController},
    {"ScriptingApiController", "arvane::api::ScriptingApiController", 27, kScriptingApiRoutes,
     &makeScriptingApiController},
    {"ReportRunController", "arvane::api::ReportRunController", 26, kReportRunRoutes, &makeReportRunController},
    {"ReportListController", "arvane::api::ReportListController", 24, kReportListRoutes, &makeReportListController},
    {"ProjectTemplateController", "arvane::api::ProjectTemplateController", 23, kProjectTemplateRoutes, nullptr},
    {"OpcUaServerController", "arvane::api::OpcUaServerController", 19, kOpcUaServerRoutes, &makeOpcUaServerController},
    {"VyraAdminController", "arvane::ai::VyraAdminController", 14, kVyraAdminRoutes, nullptr},
    {"McpController", "arvane::ai::McpController", 16, kMcpRoutes, nullptr},
    {"ProposalController", "arvane::ai::ProposalController", 20, kProposalRoutes, nullptr},
    {"VyraAiController", "arvane::api::VyraAiController", 15, kVyraAiRoutes, &makeVyraAiController},
    {"UserToolController", "arvane::ai::UserToolController", 2, kUserToolRoutes, nullptr},
    {"AgentController", "arvane::ai::AgentController", 1, kAgentRoutes, nullptr},
    {"GitController", "arvane::api::GitController", 12, kGitRoutes, nullptr},
    {"DeviceController", "arvane::api::DeviceController", 8, kDeviceRoutes, &makeDeviceController},
    {"ESignatureController", "arvane::api::ESignatureController", 11, kESignatureRoutes, &makeESignatureController},
    {"DownloadController", "arvane::api::DownloadController", 10, kDownloadRoutes, &makeDownloadController},
    {"HistorianController", "arvane::api::HistorianController", 13, kHistorianRoutes, &makeHistorianController},
    {"CameraController", "arvane::api::CameraController", 5, kCameraRoutes, nullptr},
    {"AuthController", "arvane::api::AuthController", 4, kAuthRoutes, &makeAuthController},
    {"AlarmController", "arvane::api::AlarmController", 3, kAlarmRoutes, &makeAlarmController},
    {"ProjectController", "arvane::api::ProjectController", 22, kProjectRoutes, nullptr},
    {"ReportRenderController", "arvane::api::ReportRenderController", 25, kReportRenderRoutes,
     &makeReportRenderController},
};

}  // namespace

std::span<const ControllerRow> controllerRegistry() { return kRegistry; }

namespace {

std::vector<const ControllerRow*> rowsInWiringOrder() {
  std::vector<const ControllerRow*> rows;
  for (const auto& row : kRegistry)
    if (row.wireOrder > 0) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(),
            [](const ControllerRow* a, const ControllerRow* b) { return a->wireOrder < b->wireOrder; });
  return rows;
}

}  // namespace

const web::RouteHandler* WiredControllers::find(std::string_view controller, std::string_view handler) const {
  const auto bound = handlers_.find(controller);
  if (bound == handlers_.end()) return nullptr;
  const auto it = bound->second.find(handler);
  return it == bound->second.end() ? nullptr : &it->second;
}

Controller* WiredControllers::controller(std::string_view name) const {
  const auto it = made_.find(name);
  return it == made_.end() ? nullptr : it->second;
}

std::shared_ptr<const WiredControllers> wireAllControllers(const KordoServices& services,
                                                           const ControllerConfig& config) {
  auto wired = std::make_shared<WiredControllers>();
  const auto rows = rowsInWiringOrder();
  wired->names_.reserve(rows.size());
  for (const auto* row : rows) {
    if (row->make) {
      auto controller = row->make(services, config);
      controller->bind(wired->handlers_[std::string(row->name)]);
      wired->made_[std::string(row->name)] = controller.get();
      wired->controllers_.push_back(std::move(controller));
    }
    wired->names_.emplace_back(row->name);
  }
  for (const auto& row : kRegistry) {
    if (row.wireOrder != 0 || !row.make) continue;
    auto controller = row.make(services, config);
    controller->bind(wired->handlers_[std::string(row.name)]);
    wired->made_[std::string(row.name)] = controller.get();
    wired->controllers_.push_back(std::move(controller));
  }
  return wired;
}

std::vector<std::string> registeredControllerNames() {
  std::vector<std::string> names;
  for (const auto* row : rowsInWiringOrder()) names.emplace_back(row->name);
  return names;
}

}  // namespace arvane::api
