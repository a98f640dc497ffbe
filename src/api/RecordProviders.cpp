/*
 * Builds the table that makes each REST controller from one services record, and starts a server
 * with it. Activation goes through the overload that fills in the server's own parts, which hands
 * the record to the one that copies it and registers a provider per row. No controller is made
 * here: a factory runs when its provider is called with a configuration. The record holds raw
 * pointers, so what they point to must outlive the providers and the controllers that use them.
 */
#include "api/RecordProviders.h"

#include <memory>

#include "api/ai/AgentController.h"
#include "api/ai/ProposalController.h"
#include "api/ai/VyraAiController.h"
#include "api/alarms/AlarmController.h"
#include "api/auth/AuthController.h"
#include "api/auth/CommissioningController.h"
#include "api/auth/SessionController.h"
#include "api/cameras/CameraController.h"
#include "api/config/ConfigController.h"
#include "api/controllers/DownloadController.h"
#include "api/controllers/SystemController.h"
#include "api/devices/DeviceController.h"
#include "api/discovery/DeviceDiscoveryController.h"
#include "api/git/GitController.h"
#include "api/history/HistorianController.h"
#include "api/maps/MapController.h"
#include "api/mcp/McpController.h"
#include "api/mcp/UserToolController.h"
#include "api/mcp/VyraAdminController.h"
#include "api/namedqueries/NamedQueryController.h"
#include "api/notifications/NotificationController.h"
#include "api/opcua_server/OpcUaServerController.h"
#include "api/outbound/OutboundHttpController.h"
#include "api/outbound/SmsConfigController.h"
#include "api/outbound/SmtpConfigController.h"
#include "api/preferences/UserPreferenceController.h"
#include "api/projects/ProjectAssetsController.h"
#include "api/projects/ProjectController.h"
#include "api/projects/ProjectTemplateController.h"
#include "api/reports/ReportControllers.h"
#include "api/reports/ReportListController.h"
#include "api/scripting/ScriptingApiController.h"
#include "api/security/SecurityProfileController.h"
#include "api/settings/SettingsController.h"
#include "api/signatures/ESignatureController.h"
#include "api/sso/OidcController.h"
#include "api/taggroups/TagGroupController.h"
#include "api/tags/TagController.h"
#include "api/transforms/TransformController.h"
#include "api/trends/TrendExplorerController.h"
#include "api/udts/UdtController.h"
#include "api/workspaces/WorkspaceController.h"
#include "api/server/RestServer.h"

namespace arvane::api {

// All the providers read one snapshot: a pointer set in the caller's record after this call stays
// unseen by them, so what a controller needs must be set first.
ControllerProviders providersFromRecord(const KordoServices& record) {
    // Shared ownership lets the providers outlive this function and the caller's record without
    // each holding a copy of its own.
    auto shared = std::make_shared<const KordoServices>(record);
    ControllerProviders providers;
    const auto add = [&](std::string_view row, ControllerFactory make) {
        // The inner lambda captures by value because it is called after this function has
        // returned, when the references held by the outer lambda are gone.
        providers.add(row, [shared, make](const ControllerConfig& config) { return make(*shared, config); });
    };
    // The row name is a plain string and the factories share one type, so the compiler cannot
    // catch a name paired with another controller's factory.
    add("AgentController", &makeAgentController);
    add("AlarmController", &makeAlarmController);
    add("AuthController", &makeAuthController);
    add("CameraController", &makeCameraController);
    add("CommissioningController", &makeCommissioningController);
    add("ConfigController", &makeConfigController);
    add("DeviceController", &makeDeviceController);
    add("DeviceDiscoveryController", &makeDeviceDiscoveryController);
    add("DownloadController", &makeDownloadController);
    add("ESignatureController", &makeESignatureController);
    add("GitController", &makeGitController);
    add("HistorianController", &makeHistorianController);
    add("MapController", &makeMapController);
    add("McpController", &makeMcpController);
    add("NamedQueryController", &makeNamedQueryController);
    add("NotificationController", &makeNotificationController);
    add("OidcController", &makeOidcController);
    add("OpcUaServerController", &makeOpcUaServerController);
    add("OutboundHttpController", &makeOutboundHttpController);
    add("ProjectAssetsController", &makeProjectAssetsController);
    add("ProjectController", &makeProjectController);
    add("ProjectTemplateController", &makeProjectTemplateController);
    add("ProposalController", &makeProposalController);
    add("ReportListController", &makeReportListController);
    add("ReportRenderController", &makeReportRenderController);
    add("ReportRunController", &makeReportRunController);
    add("ScriptingApiController", &makeScriptingApiController);
    add("SecurityProfileController", &makeSecurityProfileController);
    add("SessionController", &makeSessionController);
    add("SettingsController", &makeSettingsController);
    add("SmsConfigController", &makeSmsConfigController);
    add("SmtpConfigController", &makeSmtpConfigController);
    add("SystemController", &makeSystemController);
    add("TagController", &makeTagController);
    add("TagGroupController", &makeTagGroupController);
    add("TransformController", &makeTransformController);
    add("TrendExplorerController", &makeTrendExplorerController);
    add("UdtController", &makeUdtController);
    add("UserPreferenceController", &makeUserPreferenceController);
    add("UserToolController", &makeUserToolController);
    add("VyraAdminController", &makeVyraAdminController);
    add("VyraAiController", &makeVyraAiController);
    add("WorkspaceController", &makeWorkspaceController);
    return providers;
}

ControllerProviders providersFromRecord(const KordoServices& record, RestServer& server) {
    // The caller's record stays as it is; the four server parts are set on a copy and replace
    // whatever the record held there.
    KordoServices withParts = record;
    // These are addresses of parts that belong to the server, so the server must outlive the
    // providers.
    withParts.statusBoard = &server.statusBoard();
    withParts.startupGate = &server.startupGate();
    withParts.httpsListener = &server.https();
    withParts.configLiveHooks = &server.configHooks();
    // One argument picks the overload above, so this does not call itself; that overload copies
    // the record again, so withParts may go out of scope.
    return providersFromRecord(withParts);
}

void activateFromRecord(RestServer& server, const KordoServices& record) {
    RestServerServices services;
    services.authManager = record.authManager;
    services.statusSource = record.statusSource;
    services.workspaceGate = record.workspaceGate;
    // This is the record's own pointer, while the controllers get the server's hooks in its place.
    services.configLiveHooks = record.configLiveHooks;
    // The providers, with the addresses of the server's parts in them, are complete before
    // activate() starts.
    server.activate(providersFromRecord(record, server), services);
}

}  // namespace arvane::api
