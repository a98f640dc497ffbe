// The one table of REST controllers. Each row names a controller, its routes
// in declaration order and the factory that makes it when the server is wired.

#include "api/ControllerRegistry.h"

#include <algorithm>

#include "api/ControllerFactories.h"
#include "api/RequestAuth.h"
#include "api/workspaces/WorkspaceGate.h"

namespace arvane::api {

// Lives beside the gateway's OPC UA server engine, which it reaches through the services.
std::unique_ptr<Controller> makeOpcUaServerController(const KordoServices& services,
                                                      const ControllerConfig& config);
// Runs named queries on the historian's connections and the default history file.
std::unique_ptr<Controller> makeNamedQueryController(const KordoServices& services, const ControllerConfig& config);
// Hands its searches to the search pool in the services, which the bootstrap stops.
std::unique_ptr<Controller> makeDeviceDiscoveryController(const KordoServices& services,
                                                          const ControllerConfig& config);

namespace {

constexpr bool kRegex = true;
constexpr bool kUpload = true;

using C = security::auth::Capability;
constexpr RouteAccess kPublic{RouteAccess::Kind::Public, 0};
constexpr RouteAccess kSignedIn{RouteAccess::Kind::SignedIn, 0};
constexpr RouteAccess kConfig = needsAnyOf({C::KordoConfig});
constexpr RouteAccess kUsers = needsAnyOf({C::UserManagement});
constexpr RouteAccess kAuditLog = needsAnyOf({C::AuditLogAccess});
constexpr RouteAccess kDesigner = needsAnyOf({C::DesignerAccess});
constexpr RouteAccess kDeviceStatus = needsAnyOf({C::DeviceStatusRead});
constexpr RouteAccess kTagWrite = needsAnyOf({C::TagWrite});
constexpr RouteAccess kHistory = needsAnyOf({C::HistoryRead});
constexpr RouteAccess kRuntime = needsAnyOf({C::RuntimeAccess});
constexpr RouteAccess kReportView = needsAnyOf({C::ReportView});
constexpr RouteAccess kReportManage = needsAnyOf({C::ReportManage});
constexpr RouteAccess kSourceControl = needsAnyOf({C::SourceControl});
constexpr RouteAccess kAiAdmin = needsAnyOf({C::AiAdmin});
constexpr RouteAccess kAiUse = needsAnyOf({C::AiUse});
constexpr RouteAccess kAiApprove = needsAnyOf({C::AiApprove});
// Routes whose body or target picks the capability: the header stage asks
// for the least of them, the handler for the one the request needs.
constexpr RouteAccess kConfigOrDesigner = needsAnyOf({C::KordoConfig, C::DesignerAccess});
constexpr RouteAccess kDesignerOrAiAdmin = needsAnyOf({C::DesignerAccess, C::AiAdmin});
constexpr RouteAccess kSourceControlOrDesign = needsAnyOf({C::SourceControl, C::DesignerAccess, C::KordoConfig});
constexpr RouteAccess kRuntimeOrTagWrite = needsAnyOf({C::RuntimeAccess, C::TagWrite});
// Without a token, the target and the anonymous-access settings decide
// (public-readable tags and their alarms and history, open browse, anonymous
// acknowledgement, public-writable tags); a token must hold the capability.
constexpr RouteAccess orAnonymousByTarget(RouteAccess access) { return {RouteAccess::Kind::ByTarget, access.capabilities}; }
constexpr RouteAccess kRuntimeOrAnonymous = orAnonymousByTarget(kRuntime);
constexpr RouteAccess kHistoryOrAnonymous = orAnonymousByTarget(kHistory);
// Selects need one of the first two, updates TagWrite; without a token, the
// project's anonymous runtime setting decides.
constexpr RouteAccess kNamedQueryRun =
    orAnonymousByTarget(needsAnyOf({C::RuntimeAccess, C::HistoryRead, C::TagWrite}));
constexpr RouteAccess kTagWriteOrAnonymous = orAnonymousByTarget(kTagWrite);
// A value, admin-only or member write.
constexpr RouteAccess kTagWriteByTarget =
    orAnonymousByTarget(needsAnyOf({C::TagWrite, C::AdminTagWrite, C::DesignerAccess, C::KordoConfig}));

constexpr RouteSpec kOutboundHttpRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/outbound-http", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/outbound-http", kConfig},
};
constexpr RouteSpec kSecurityProfileRoutes[] = {
    {"getProfile", "GET OPTIONS", "/api/config/security-profile", kConfig},
    {"applyProfile", "POST OPTIONS", "/api/config/security-profile/apply", kConfig},
    {"getHttpsOnly", "GET OPTIONS", "/api/config/https-only", kConfig},
    {"putHttpsOnly", "PUT OPTIONS", "/api/config/https-only", kConfig},
    {"getAnonymousAccess", "GET OPTIONS", "/api/config/anonymous-access", kConfig},
    {"putAnonymousAccess", "PUT OPTIONS", "/api/config/anonymous-access", kConfig},
    {"getAuditChain", "GET OPTIONS", "/api/config/audit-chain", kConfig},
    {"putAuditChain", "PUT OPTIONS", "/api/config/audit-chain", kConfig},
    {"verifyAuditChain", "POST OPTIONS", "/api/config/audit-chain/verify", kConfig},
    {"getReportLimits", "GET OPTIONS", "/api/config/report-limits", kConfig},
    {"putReportLimits", "PUT OPTIONS", "/api/config/report-limits", kConfig},
    {"getMfaPolicy", "GET OPTIONS", "/api/config/mfa-policy", kUsers},
    {"putMfaPolicy", "PUT OPTIONS", "/api/config/mfa-policy", kUsers},
};
constexpr RouteSpec kDeviceDiscoveryRoutes[] = {
    {"discover", "POST OPTIONS", "/api/config/device-discovery", kConfig},
    {"getState", "GET OPTIONS", "/api/config/device-discovery/state", kConfig},
    {"putState", "PUT OPTIONS", "/api/config/device-discovery/state", kConfig},
};
constexpr RouteSpec kCommissioningRoutes[] = {
    {"getState", "GET OPTIONS", "/api/commissioning", kPublic},
    {"createFirstAdmin", "POST OPTIONS", "/api/commissioning/admin", kPublic},
};
constexpr RouteSpec kSmtpConfigRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/smtp", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/smtp", kConfig},
};
constexpr RouteSpec kSystemRoutes[] = {
    {"getHealth", "GET OPTIONS", "/health", kPublic},
    {"getHealthReady", "GET OPTIONS", "/health/ready", kPublic},
    {"getStatus", "GET OPTIONS", "/api/status", kPublic},
    {"getLogs", "GET OPTIONS", "/api/logs", kConfig},
    {"postLogLevel", "POST OPTIONS", "/api/logs/level", kConfig},
    {"getAuditLog", "GET OPTIONS", "/api/audit/log", kConfig},
    {"getEsignChainVerify", "GET OPTIONS", "/api/audit/esign/verify", kAuditLog},
    {"postShutdown", "POST OPTIONS", "/api/system/shutdown", kConfig},
};
constexpr RouteSpec kSmsConfigRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/sms", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/sms", kConfig},
};
constexpr RouteSpec kNotificationRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/notifications", kDesigner},
    {"putConfig", "PUT OPTIONS", "/api/config/notifications", kConfig},
};
constexpr RouteSpec kTagRoutes[] = {
    {"getTags", "GET OPTIONS", "/api/tags", kRuntime},
    {"createTag", "POST OPTIONS", "/api/tags", kDesigner},
    {"renameTag", "POST OPTIONS", "/api/tags/rename", kDesigner},
    {"browseTags", "GET OPTIONS", "/api/tags/browse", kRuntimeOrAnonymous},
    {"searchTags", "GET OPTIONS", "/api/tags/search", kRuntimeOrAnonymous},
    {"validateTags", "POST OPTIONS", "/api/tags/validate", kRuntime},
    {"getTagMembers", "GET OPTIONS", "/api/tags/members", kRuntime},
    {"getTag", "GET OPTIONS", "/api/tags/(\\[.+)", kRuntimeOrAnonymous, kRegex},
    {"writeTag", "POST OPTIONS", "/api/tags/(\\[.+)", kTagWriteByTarget, kRegex},
    {"deleteTag", "DELETE OPTIONS", "/api/tags/(\\[.+)", kDesigner, kRegex},
    {"getProviders", "GET OPTIONS", "/api/providers", kRuntime},
};
constexpr RouteSpec kNamedQueryRoutes[] = {
    {"listQueries", "GET OPTIONS", "/api/projects/{1}/named-queries", kDesigner},
    {"executeQuery", "POST OPTIONS", "/api/projects/{1}/named-queries/{2}/execute", kNamedQueryRun},
};
constexpr RouteSpec kOidcRoutes[] = {
    {"status", "GET OPTIONS", "/api/auth/oidc/status", kPublic},
    {"login", "GET", "/api/auth/oidc/login", kPublic},
    {"callback", "GET", "/api/auth/oidc/callback", kPublic},
    {"redeem", "POST OPTIONS", "/api/auth/oidc/redeem", kPublic},
    {"revokeAll", "POST OPTIONS", "/api/auth/oidc/revoke-all", kUsers},
};
constexpr RouteSpec kMapRoutes[] = {
    {"getAdminConfig", "GET OPTIONS", "/api/config/maps", kConfig},
    {"putAdminConfig", "PUT OPTIONS", "/api/config/maps", kConfig},
    {"getRuntimeConfig", "GET OPTIONS", "/api/maps/config", kRuntime},
    {"getTile", "GET OPTIONS", "/api/maps/tiles/{1}/{2}/{3}", kRuntime},
    {"getPmtiles", "GET HEAD OPTIONS", "/api/maps/pmtiles/{1}", kRuntime},
    {"listPacks", "GET OPTIONS", "/api/maps/packs", kConfig},
    {"putPack", "PUT POST OPTIONS", "/api/maps/packs/{1}", kConfig, false, kUpload},
    {"deletePack", "DELETE OPTIONS", "/api/maps/packs/{1}", kConfig},
};
constexpr RouteSpec kConfigRoutes[] = {
    {"getKordoConfig", "GET OPTIONS", "/api/config/kordo", kConfig},
    {"postKordoConfig", "POST OPTIONS", "/api/config/kordo", kConfig},
    {"getTagAccess", "GET OPTIONS", "/api/config/tag-access", kConfig},
    {"putTagAccess", "PUT OPTIONS", "/api/config/tag-access", kConfig},
    {"getPasswordPolicy", "GET OPTIONS", "/api/config/password-policy", kUsers},
    {"putPasswordPolicy", "PUT OPTIONS", "/api/config/password-policy", kUsers},
    {"getLockoutPolicy", "GET OPTIONS", "/api/config/lockout-policy", kUsers},
    {"putLockoutPolicy", "PUT OPTIONS", "/api/config/lockout-policy", kUsers},
    {"getBackupPolicy", "GET OPTIONS", "/api/config/backup-policy", kConfig},
    {"putBackupPolicy", "PUT OPTIONS", "/api/config/backup-policy", kConfig},
    {"getAllowedOrigins", "GET OPTIONS", "/api/config/allowed-origins", kConfig},
    {"putAllowedOrigins", "PUT OPTIONS", "/api/config/allowed-origins", kConfig},
    {"getClientConfig", "GET OPTIONS", "/api/config/client", kPublic},
    {"getConfigDevices", "GET OPTIONS", "/api/config/devices", kConfig},
    {"postConfigDevice", "POST OPTIONS", "/api/config/devices", kConfig},
    {"deleteConfigDevice", "DELETE OPTIONS", "/api/config/devices/{1}", kConfig},
    {"patchConfigDevice", "PATCH OPTIONS", "/api/config/devices/{1}", kConfig},
    {"getDeviceSettings", "GET OPTIONS", "/api/config/device-settings", kConfig},
    {"postDeviceSettings", "POST OPTIONS", "/api/config/device-settings", kConfig},
    {"postConfigProvider", "POST OPTIONS", "/api/config/providers", kConfig},
    {"deleteConfigProvider", "DELETE OPTIONS", "/api/config/providers/{1}", kConfig},
    {"getConfigTags", "GET OPTIONS", "/api/config/tags", kConfig},
    {"postConfigTag", "POST OPTIONS", "/api/config/tags", kConfigOrDesigner},
    {"getConfigTagsExport", "GET OPTIONS", "/api/config/tags/export", kDesigner},
    {"postConfigTagsImport", "POST OPTIONS", "/api/config/tags/import", kDesigner},
    {"deleteConfigTag", "DELETE OPTIONS", "/api/config/tags/(\\[.+)", kConfig, kRegex},
    {"getConfigTag", "GET OPTIONS", "/api/config/tags/(\\[.+)", kDesigner, kRegex},
    {"patchConfigTag", "PATCH OPTIONS", "/api/config/tags/(\\[.+)", kDesigner, kRegex},
    {"getConfigScripts", "GET OPTIONS", "/api/config/scripts", kConfig},
    {"patchConfigScript", "PATCH OPTIONS", "/api/config/scripts/{1}", kConfig},
    {"getConfigUsers", "GET OPTIONS", "/api/config/users", kUsers},
    {"postConfigUser", "POST OPTIONS", "/api/config/users", kUsers},
    {"deleteConfigUser", "DELETE OPTIONS", "/api/config/users/{1}", kUsers},
    {"patchConfigUser", "PATCH OPTIONS", "/api/config/users/{1}", kUsers},
    {"postRevokeUserTokens", "POST OPTIONS", "/api/config/users/{1}/revoke", kUsers},
    {"deleteUserMfa", "DELETE OPTIONS", "/api/config/users/{1}/mfa", kUsers},
    {"getConfigRoles", "GET OPTIONS", "/api/config/roles", kUsers},
    {"postConfigRole", "POST OPTIONS", "/api/config/roles", kUsers},
    {"putConfigRole", "PUT OPTIONS", "/api/config/roles/{1}", kUsers},
    {"deleteConfigRole", "DELETE OPTIONS", "/api/config/roles/{1}", kUsers},
    {"getOpcUaConfig", "GET OPTIONS", "/api/config/opcua", kConfig},
    {"postOpcUaConfig", "POST OPTIONS", "/api/config/opcua", kConfig},
    {"getBackup", "GET OPTIONS", "/api/config/backup", kConfig},
    {"postBackup", "POST OPTIONS", "/api/config/backup", kConfig},
    {"postRestore", "POST OPTIONS", "/api/config/restore", kConfig},
    {"getSsoConfig", "GET OPTIONS", "/api/config/sso", kConfig},
    {"putSsoConfig", "PUT OPTIONS", "/api/config/sso", kConfig},
};
constexpr RouteSpec kProjectAssetsRoutes[] = {
    {"listAssets", "GET OPTIONS", "/api/projects/{1}/assets", kPublic},
    {"getAsset", "GET OPTIONS", "/api/projects/{1}/assets/{2}", kPublic},
    {"putAsset", "PUT POST OPTIONS", "/api/projects/{1}/assets/{2}", kDesigner, false, kUpload},
    {"deleteAsset", "DELETE OPTIONS", "/api/projects/{1}/assets/{2}", kDesigner},
};
constexpr RouteSpec kWorkspaceRoutes[] = {
    {"listWorkspaces", "GET OPTIONS", "/api/workspaces", kSignedIn},
    {"setWorkspaces", "PUT OPTIONS", "/api/workspaces", kConfig},
    {"clearOverride", "DELETE OPTIONS", "/api/workspaces/override", kConfig},
};
constexpr RouteSpec kUserPreferenceRoutes[] = {
    {"getPreferences", "GET OPTIONS", "/api/auth/preferences", kSignedIn},
    {"putPreferences", "PUT OPTIONS", "/api/auth/preferences", kSignedIn},
};
constexpr RouteSpec kTrendExplorerRoutes[] = {
    {"listNotes", "GET OPTIONS", "/api/projects/{1}/trend-explorer/notes", kHistory},
    {"addNote", "POST OPTIONS", "/api/projects/{1}/trend-explorer/notes", kHistory},
    {"deleteNote", "DELETE OPTIONS", "/api/projects/{1}/trend-explorer/notes/{2}", kHistory},
    {"listCharts", "GET OPTIONS", "/api/projects/{1}/trend-explorer/charts", kHistory},
    {"saveChart", "PUT OPTIONS", "/api/projects/{1}/trend-explorer/charts/{2}", kHistory},
    {"deleteChart", "DELETE OPTIONS", "/api/projects/{1}/trend-explorer/charts/{2}", kHistory},
};
constexpr RouteSpec kUdtRoutes[] = {
    {"getDefinitions", "GET OPTIONS", "/api/udts", kRuntime},
    {"createDefinition", "POST OPTIONS", "/api/udts", kDesigner},
    {"getInstances", "GET OPTIONS", "/api/udts/instances", kRuntime},
    {"createInstance", "POST OPTIONS", "/api/udts/instances", kDesigner},
    {"deleteInstance", "DELETE OPTIONS", "/api/udts/instances", kDesigner},
    {"updateOverrides", "PUT OPTIONS", "/api/udts/instances/overrides", kDesigner},
    {"renameInstance", "POST OPTIONS", "/api/udts/instances/rename", kDesigner},
    {"previewPromotion", "GET OPTIONS", "/api/udts/from-folder/preview", kRuntime},
    {"promoteFolder", "POST OPTIONS", "/api/udts/from-folder", kDesigner},
    {"getDefinition", "GET OPTIONS", "/api/udts/{1}", kRuntime},
    {"updateDefinition", "PUT OPTIONS", "/api/udts/{1}", kDesigner},
    {"deleteDefinition", "DELETE OPTIONS", "/api/udts/{1}", kDesigner},
    {"getInstancesByType", "GET OPTIONS", "/api/udts/{1}/instances", kRuntime},
};
constexpr RouteSpec kTransformRoutes[] = {
    {"preview", "POST OPTIONS", "/api/transforms/preview", kDesigner},
};
constexpr RouteSpec kTagGroupRoutes[] = {
    {"getTagGroups", "GET OPTIONS", "/api/config/tag-groups", kDesigner},
    {"putTagGroups", "PUT OPTIONS", "/api/config/tag-groups", kConfig},
    {"resolveTagGroup", "GET OPTIONS", "/api/config/tag-groups/resolve", kDesigner},
    {"assignTagGroups", "POST OPTIONS", "/api/config/tag-groups/assign", kDesigner},
};
constexpr RouteSpec kSettingsRoutes[] = {
    {"uploadFavicon", "POST", "/api/settings/favicon", kConfig, false, kUpload},
    {"getFavicon", "GET", "/api/settings/favicon", kPublic},
};
constexpr RouteSpec kSessionRoutes[] = {
    {"listSessions", "GET OPTIONS", "/api/sessions", kConfig},
    {"terminateSession", "DELETE OPTIONS", "/api/sessions/{1}", kConfig},
};
constexpr RouteSpec kScriptingApiRoutes[] = {
    {"describeApi", "GET OPTIONS", "/api/scripting/api", kSignedIn},
};
constexpr RouteSpec kReportRunRoutes[] = {
    {"listRuns", "GET OPTIONS", "/api/reports/{1}/{2}/runs", kReportView},
    {"downloadRun", "GET OPTIONS", "/api/reports/{1}/{2}/runs/{3}/download", kReportView},
    {"deleteRun", "DELETE OPTIONS", "/api/reports/{1}/{2}/runs/{3}", kReportManage},
};
constexpr RouteSpec kReportListRoutes[] = {
    {"listReports", "GET OPTIONS", "/api/reports/{1}", kReportView},
};
constexpr RouteSpec kProjectTemplateRoutes[] = {
    {"listTemplates", "GET OPTIONS", "/api/project-templates", kDesigner},
    {"createTemplate", "POST OPTIONS", "/api/project-templates", kConfig},
    {"getTemplate", "GET OPTIONS", "/api/project-templates/{1}", kDesigner},
    {"deleteTemplate", "DELETE OPTIONS", "/api/project-templates/{1}", kConfig},
    {"getTemplateThumbnail", "GET OPTIONS", "/api/project-templates/{1}/thumbnail", kDesigner},
    {"listScreenTemplates", "GET OPTIONS", "/api/screen-templates", kDesigner},
    {"getScreenTemplate", "GET OPTIONS", "/api/screen-templates/{1}", kDesigner},
    {"listPaletteTemplates", "GET OPTIONS", "/api/palette-templates", kDesigner},
    {"createPaletteTemplate", "POST OPTIONS", "/api/palette-templates", kConfig},
    {"getPaletteTemplate", "GET OPTIONS", "/api/palette-templates/{1}", kDesigner},
    {"deletePaletteTemplate", "DELETE OPTIONS", "/api/palette-templates/{1}", kConfig},
    {"getPaletteThumbnail", "GET OPTIONS", "/api/palette-templates/{1}/thumbnail", kDesigner},
};
constexpr RouteSpec kOpcUaServerRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/opcua-server", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/opcua-server", kConfig},
    {"getStatus", "GET OPTIONS", "/api/opcua-server/status", kDeviceStatus},
    {"listClientCertificates", "GET OPTIONS", "/api/opcua-server/client-certificates", kDeviceStatus},
    {"acceptClientCertificate", "POST OPTIONS", "/api/opcua-server/client-certificates/{1}/accept", kConfig},
    {"rejectClientCertificate", "POST OPTIONS", "/api/opcua-server/client-certificates/{1}/reject", kConfig},
};
constexpr RouteSpec kVyraAdminRoutes[] = {
    {"getSettings", "GET OPTIONS", "/api/ai/mcp/settings", kAiAdmin},
    {"putSettings", "PUT OPTIONS", "/api/ai/mcp/settings", kAiAdmin},
    {"listKeys", "GET OPTIONS", "/api/ai/mcp/keys", kAiAdmin},
    {"createKey", "POST OPTIONS", "/api/ai/mcp/keys", kAiAdmin},
    {"patchKey", "PATCH OPTIONS", "/api/ai/mcp/keys/{1}", kAiAdmin},
    {"revokeKey", "DELETE OPTIONS", "/api/ai/mcp/keys/{1}", kAiAdmin},
    {"listTools", "GET OPTIONS", "/api/ai/tools", kAiAdmin},
};
constexpr RouteSpec kMcpRoutes[] = {
    {"post", "POST", "/api/mcp", kPublic},
    {"get", "GET", "/api/mcp", kPublic},
    {"remove", "DELETE", "/api/mcp", kPublic},
};
constexpr RouteSpec kProposalRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/proposals", kAiApprove},
    {"getOne", "GET OPTIONS", "/api/ai/proposals/{1}", kAiApprove},
    {"approve", "POST OPTIONS", "/api/ai/proposals/{1}/approve", kAiApprove},
    {"reject", "POST OPTIONS", "/api/ai/proposals/{1}/reject", kAiApprove},
    {"restore", "POST OPTIONS", "/api/ai/proposals/{1}/restore", kSourceControl},
    {"proposeOldValue", "POST OPTIONS", "/api/ai/proposals/{1}/propose-old-value", kAiApprove},
};
constexpr RouteSpec kVyraAiRoutes[] = {
    {"getStatus", "GET OPTIONS", "/api/ai/status", kAiAdmin},
    {"getSettings", "GET OPTIONS", "/api/ai/settings", kAiAdmin},
    {"putSettings", "PUT OPTIONS", "/api/ai/settings", kAiAdmin},
    {"listProviders", "GET OPTIONS", "/api/ai/providers", kAiAdmin},
    {"createProvider", "POST OPTIONS", "/api/ai/providers", kAiAdmin},
    {"updateProvider", "PUT OPTIONS", "/api/ai/providers/{1}", kAiAdmin},
    {"deleteProvider", "DELETE OPTIONS", "/api/ai/providers/{1}", kAiAdmin},
    {"testProvider", "POST OPTIONS", "/api/ai/providers/{1}/test", kAiAdmin},
    {"getUsage", "GET OPTIONS", "/api/ai/usage", kAiAdmin},
    {"listTranscripts", "GET OPTIONS", "/api/ai/transcripts", kAiAdmin},
    {"exportTranscripts", "GET OPTIONS", "/api/ai/transcripts/export", kAiAdmin},
    {"purgeTranscripts", "DELETE OPTIONS", "/api/ai/transcripts", kAiAdmin},
    {"chat", "POST OPTIONS", "/api/ai/chat", kAiUse},
    {"assist", "POST OPTIONS", "/api/ai/assist", kAiUse},
    {"summary", "POST OPTIONS", "/api/ai/summary", kAiUse},
};
constexpr RouteSpec kUserToolRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/tools/user", kDesigner},
    {"getOne", "GET OPTIONS", "/api/ai/tools/user/{1}", kDesigner},
    {"putOne", "PUT OPTIONS", "/api/ai/tools/user/{1}", kDesignerOrAiAdmin},
    {"delOne", "DELETE OPTIONS", "/api/ai/tools/user/{1}", kDesignerOrAiAdmin},
    {"test", "POST OPTIONS", "/api/ai/tools/{1}/test", kDesigner},
};
constexpr RouteSpec kAgentRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/agents", kSignedIn},
    {"runs", "GET OPTIONS", "/api/ai/agents/runs", kSignedIn},
    {"getRun", "GET OPTIONS", "/api/ai/agents/runs/{1}", kSignedIn},
    {"getOne", "GET OPTIONS", "/api/ai/agents/{1}", kSignedIn},
    {"putOne", "PUT OPTIONS", "/api/ai/agents/{1}", kSignedIn},
    {"runNow", "POST OPTIONS", "/api/ai/agents/{1}/run", kSignedIn},
};
constexpr RouteSpec kGitRoutes[] = {
    {"getStatus", "GET OPTIONS", "/api/git/status", kSourceControlOrDesign},
    {"getLog", "GET OPTIONS", "/api/git/log", kSourceControlOrDesign},
    {"getDiff", "GET OPTIONS", "/api/git/diff", kDesigner},
    {"getFile", "GET OPTIONS", "/api/git/file", kDesigner},
    {"postCommit", "POST OPTIONS", "/api/git/commit", kSourceControlOrDesign},
    {"getBranches", "GET OPTIONS", "/api/git/branches", kSourceControlOrDesign},
    {"postBranch", "POST", "/api/git/branches", kSourceControlOrDesign},
    {"postRestore", "POST OPTIONS", "/api/git/restore", kSourceControlOrDesign},
    {"postRevert", "POST OPTIONS", "/api/git/revert", kSourceControlOrDesign},
    {"postCheckout", "POST OPTIONS", "/api/git/checkout", kSourceControlOrDesign},
};
constexpr RouteSpec kDeviceRoutes[] = {
    {"getDevices", "GET OPTIONS", "/api/devices", kDeviceStatus},
    {"browseDevice", "GET OPTIONS", "/api/devices/{1}/browse", kDeviceStatus},
};
constexpr RouteSpec kESignatureRoutes[] = {
    {"signAndExecute", "POST OPTIONS", "/api/audit/sign-and-execute", kTagWrite},
};
constexpr RouteSpec kDownloadRoutes[] = {
    {"getDownloadsInfo", "GET OPTIONS", "/api/downloads/info", kPublic},
    {"downloadInstaller", "GET OPTIONS", "/api/downloads/{1}/{2}", kPublic},
};
constexpr RouteSpec kHistorianRoutes[] = {
    {"getHistory", "GET OPTIONS", "/api/history", kHistoryOrAnonymous},
    {"getConnections", "GET OPTIONS", "/api/config/historian/connections", kDesigner},
    {"postConnection", "POST OPTIONS", "/api/config/historian/connections", kConfig},
    {"getConnectionStatus", "GET OPTIONS", "/api/config/historian/connections/status", kConfig},
    {"getConnectionSchema", "GET OPTIONS", "/api/config/historian/connections/{1}/schema", kHistory},
    {"deleteConnection", "DELETE OPTIONS", "/api/config/historian/connections/{1}", kConfig},
    {"putConnection", "PUT OPTIONS", "/api/config/historian/connections/{1}", kConfig},
};
constexpr RouteSpec kCameraRoutes[] = {
    {"list", "GET OPTIONS", "/api/cameras", kRuntime},
    {"session", "POST OPTIONS", "/api/cameras/{1}/session", kRuntime},
    {"webrtcOffer", "POST OPTIONS", "/api/cameras/{1}/webrtc/offer", kRuntime},
    {"webrtcClose", "DELETE OPTIONS", "/api/cameras/{1}/webrtc/{2}", kRuntime},
    {"webrtcState", "GET OPTIONS", "/api/cameras/{1}/webrtc/{2}", kRuntime},
    {"media", "GET OPTIONS", "/api/cameras/{1}/media/{2}", kPublic},
    {"mediaFile", "GET OPTIONS", "/api/cameras/{1}/media/{2}/{3}", kPublic},
    {"ptz", "POST OPTIONS", "/api/cameras/{1}/ptz", kRuntimeOrTagWrite},
    {"ptzPresets", "GET OPTIONS", "/api/cameras/{1}/ptz/presets", kRuntime},
    {"snapshot", "POST OPTIONS", "/api/cameras/{1}/snapshot", kTagWrite},
    {"snapshots", "GET OPTIONS", "/api/camera-snapshots", kRuntime},
    {"snapshotImage", "GET OPTIONS", "/api/camera-snapshots/{1}", kRuntime},
    {"getConfig", "GET OPTIONS", "/api/config/cameras", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/cameras", kConfig},
    {"discover", "POST OPTIONS", "/api/config/cameras/discover", kConfig},
    {"probe", "POST OPTIONS", "/api/config/cameras/probe", kConfig},
};
constexpr RouteSpec kAuthRoutes[] = {
    {"login", "POST OPTIONS", "/api/auth/login", kPublic},
    {"refresh", "POST OPTIONS", "/api/auth/refresh", kPublic},
    {"logout", "POST OPTIONS", "/api/auth/logout", kPublic},
    {"mfaVerify", "POST OPTIONS", "/api/auth/mfa/verify", kPublic},
    {"mfaStatus", "GET OPTIONS", "/api/auth/mfa", kSignedIn},
    {"mfaEnroll", "POST OPTIONS", "/api/auth/mfa/enroll", kSignedIn},
    {"mfaEnrollConfirm", "POST OPTIONS", "/api/auth/mfa/enroll/confirm", kSignedIn},
    {"mfaDisable", "POST OPTIONS", "/api/auth/mfa/disable", kSignedIn},
    {"mfaRecoveryCodes", "POST OPTIONS", "/api/auth/mfa/recovery-codes", kSignedIn},
};
constexpr RouteSpec kAlarmRoutes[] = {
    {"getActive", "GET OPTIONS", "/api/alarms/active", kRuntimeOrAnonymous},
    {"getJournal", "GET OPTIONS", "/api/alarms/journal", kRuntimeOrAnonymous},
    {"ackAlarm", "POST OPTIONS", "/api/alarms/{1}/ack", kTagWriteOrAnonymous},
    {"getShelved", "GET OPTIONS", "/api/alarms/shelved", kRuntimeOrAnonymous},
    {"getShelveLog", "GET OPTIONS", "/api/alarms/shelve-log", kRuntime},
    {"shelveAlarm", "POST OPTIONS", "/api/alarms/{1}/shelve", kTagWrite},
    {"unshelveAlarm", "POST OPTIONS", "/api/alarms/{1}/unshelve", kTagWrite},
};
constexpr RouteSpec kProjectRoutes[] = {
    {"getProjects", "GET OPTIONS", "/api/projects", kPublic},
    {"getProject", "GET OPTIONS", "/api/projects/{1}", kPublic},
    {"saveProject", "POST OPTIONS", "/api/projects/{1}", kConfig},
    {"deleteProject", "DELETE OPTIONS", "/api/projects/{1}", kConfig},
    {"listProjectScripts", "GET OPTIONS", "/api/projects/{1}/scripts", kDesigner},
    {"upsertProjectScript", "POST OPTIONS", "/api/projects/{1}/scripts", kDesigner},
    {"getProjectScript", "GET OPTIONS", "/api/projects/{1}/scripts/{2}", kDesigner},
    {"updateProjectScript", "PUT OPTIONS", "/api/projects/{1}/scripts/{2}", kDesigner},
    {"deleteProjectScript", "DELETE OPTIONS", "/api/projects/{1}/scripts/{2}", kDesigner},
    {"runComponentEventScript", "POST OPTIONS", "/api/projects/{1}/screens/{2}/components/{3}/events/{4}/{5}/run", kRuntime},
    {"runComponentMessageHandlerScript", "POST OPTIONS", "/api/projects/{1}/screens/{2}/components/{3}/message-handlers/{4}/actions/{5}/run", kRuntime},
    {"runNamedScript", "POST OPTIONS", "/api/scripts/{1}/run", kRuntimeOrAnonymous},
    {"getProjectStylesheet", "GET OPTIONS", "/api/projects/{1}/stylesheet", kPublic},
    {"putProjectStylesheet", "PUT OPTIONS", "/api/projects/{1}/stylesheet", kDesigner},
};
constexpr RouteSpec kReportRenderRoutes[] = {
    {"renderReport", "POST OPTIONS", "/api/reports/{1}/{2}/render", kReportView},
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
    {"SmsConfigController", "arvane::api::SmsConfigController", 0, kSmsConfigRoutes, &makeSmsConfigController,
     "alarmNotification"},
    {"NotificationController", "arvane::api::NotificationController", 0, kNotificationRoutes, &makeNotificationController,
     "alarmNotification"},
    {"TagController", "arvane::api::TagController", 32, kTagRoutes, &makeTagController},
    {"NamedQueryController", "arvane::api::NamedQueryController", 18, kNamedQueryRoutes, &makeNamedQueryController},
    {"OidcController", "arvane::api::OidcController", 0, kOidcRoutes, &makeOidcController},
    {"MapController", "arvane::api::MapController", 17, kMapRoutes, &makeMapController},
    {"ConfigController", "arvane::api::ConfigController", 7, kConfigRoutes, &makeConfigController},
    {"ProjectAssetsController", "arvane::api::ProjectAssetsController", 21, kProjectAssetsRoutes,
     &makeProjectAssetsController},
    {"WorkspaceController", "arvane::api::WorkspaceController", 38, kWorkspaceRoutes, &makeWorkspaceController},
    {"UserPreferenceController", "arvane::api::UserPreferenceController", 37, kUserPreferenceRoutes,
     &makeUserPreferenceController},
    {"TrendExplorerController", "arvane::api::TrendExplorerController", 36, kTrendExplorerRoutes,
     &makeTrendExplorerController},
    {"UdtController", "arvane::api::UdtController", 35, kUdtRoutes, &makeUdtController},
    {"TransformController", "arvane::api::TransformController", 34, kTransformRoutes, &makeTransformController},
    {"TagGroupController", "arvane::api::TagGroupController", 33, kTagGroupRoutes, &makeTagGroupController},
    {"SettingsController", "arvane::api::SettingsController", 30, kSettingsRoutes, &makeSettingsController},
    {"SessionController", "arvane::api::SessionController", 29, kSessionRoutes, &makeSessionController},
    {"ScriptingApiController", "arvane::api::ScriptingApiController", 27, kScriptingApiRoutes,
     &makeScriptingApiController},
    {"ReportRunController", "arvane::api::ReportRunController", 26, kReportRunRoutes, &makeReportRunController,
     "reporting"},
    {"ReportListController", "arvane::api::ReportListController", 24, kReportListRoutes, &makeReportListController,
     "reporting"},
    {"ProjectTemplateController", "arvane::api::ProjectTemplateController", 23, kProjectTemplateRoutes,
     &makeProjectTemplateController},
    {"OpcUaServerController", "arvane::api::OpcUaServerController", 19, kOpcUaServerRoutes, &makeOpcUaServerController},
    {"VyraAdminController", "arvane::api::VyraAdminController", 14, kVyraAdminRoutes, &makeVyraAdminController},
    {"McpController", "arvane::api::McpController", 16, kMcpRoutes, &makeMcpController},
    {"ProposalController", "arvane::ai::ProposalController", 20, kProposalRoutes, &makeProposalController},
    {"VyraAiController", "arvane::api::VyraAiController", 15, kVyraAiRoutes, &makeVyraAiController},
    {"UserToolController", "arvane::api::UserToolController", 2, kUserToolRoutes, &makeUserToolController},
    {"AgentController", "arvane::ai::AgentController", 1, kAgentRoutes, &makeAgentController},
    {"GitController", "arvane::api::GitController", 12, kGitRoutes, &makeGitController},
    {"DeviceController", "arvane::api::DeviceController", 8, kDeviceRoutes, &makeDeviceController},
    {"ESignatureController", "arvane::api::ESignatureController", 11, kESignatureRoutes, &makeESignatureController},
    {"DownloadController", "arvane::api::DownloadController", 10, kDownloadRoutes, &makeDownloadController},
    {"HistorianController", "arvane::api::HistorianController", 13, kHistorianRoutes, &makeHistorianController},
    {"CameraController", "arvane::api::CameraController", 5, kCameraRoutes, &makeCameraController},
    {"AuthController", "arvane::api::AuthController", 4, kAuthRoutes, &makeAuthController},
    {"AlarmController", "arvane::api::AlarmController", 3, kAlarmRoutes, &makeAlarmController, "alarms"},
    {"ProjectController", "arvane::api::ProjectController", 22, kProjectRoutes, &makeProjectController},
    {"ReportRenderController", "arvane::api::ReportRenderController", 25, kReportRenderRoutes,
     &makeReportRenderController, "reporting"},
};

}  // namespace

std::span<const ControllerRow> controllerRegistry() { return kRegistry; }

web::HttpResponsePtr Controller::anonymousBodyRefusal(std::string_view, const std::vector<std::string>&) {
  return jsonErrorReply(401, "Missing or malformed Authorization header");
}

web::HttpResponsePtr Controller::bodyRefusal(std::string_view, const web::HttpRequest&) { return nullptr; }

const RouteAccess* findRouteAccess(std::string_view handlerName) {
  const auto colons = handlerName.find("::");
  if (colons == std::string_view::npos) return nullptr;
  const auto controller = handlerName.substr(0, colons);
  const auto handler = handlerName.substr(colons + 2);
  for (const auto& row : kRegistry) {
    if (row.name != controller) continue;
    for (const auto& route : row.routes)
      if (route.handler == handler) return &route.access;
  }
  return nullptr;
}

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
      if (!row->workspaceModule.empty())
        gateHandlers(wired->handlers_[std::string(row->name)], services.workspaceGate, row->workspaceModule);
      wired->made_[std::string(row->name)] = controller.get();
      wired->controllers_.push_back(std::move(controller));
    }
    wired->names_.emplace_back(row->name);
  }
  for (const auto& row : kRegistry) {
    if (row.wireOrder != 0 || !row.make) continue;
    auto controller = row.make(services, config);
    controller->bind(wired->handlers_[std::string(row.name)]);
    if (!row.workspaceModule.empty())
      gateHandlers(wired->handlers_[std::string(row.name)], services.workspaceGate, row.workspaceModule);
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
