/*
 * Pairs each controller's name with the function that binds its handlers and hands the whole list
 * out as one read-only span. The table holds function addresses only, so asking for it binds
 * nothing; handlers appear once a caller runs an entry with a map to fill.
 */
#include "api/routes/RouteRegistration.h"

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

// The span does not own its entries. It stays valid after the return because the array is static,
// and callers may keep it; with a plain local array it would dangle.
std::span<const ControllerBinder> controllerBinders() {
  // A new controller needs an entry here as well as its declaration in ControllerBindings.h. The
  // compiler checks the function but not the string, so a misspelt name still builds. The report
  // entries carry the same names as their ControllerRow, for example "ReportRunController" in
  // ReportRoutes.cpp.
  static constexpr ControllerBinder kBinders[] = {
      {"OutboundHttpController", &bindOutboundHttpController},
      {"SecurityProfileController", &bindSecurityProfileController},
      {"DeviceDiscoveryController", &bindDeviceDiscoveryController},
      {"CommissioningController", &bindCommissioningController},
      {"SmtpConfigController", &bindSmtpConfigController},
      {"SystemController", &bindSystemController},
      {"SmsConfigController", &bindSmsConfigController},
      {"NotificationController", &bindNotificationController},
      {"TagController", &bindTagController},
      {"NamedQueryController", &bindNamedQueryController},
      {"OidcController", &bindOidcController},
      {"MapController", &bindMapController},
      {"ConfigController", &bindConfigController},
      {"ProjectAssetsController", &bindProjectAssetsController},
      {"WorkspaceController", &bindWorkspaceController},
      {"UserPreferenceController", &bindUserPreferenceController},
      {"TrendExplorerController", &bindTrendExplorerController},
      {"UdtController", &bindUdtController},
      {"TransformController", &bindTransformController},
      {"TagGroupController", &bindTagGroupController},
      {"SettingsController", &bindSettingsController},
      {"SessionController", &bindSessionController},
      {"ScriptingApiController", &bindScriptingApiController},
      {"ReportRunController", &bindReportRunController},
      {"ReportListController", &bindReportListController},
      {"ProjectTemplateController", &bindProjectTemplateController},
      {"OpcUaServerController", &bindOpcUaServerController},
      {"VyraAdminController", &bindVyraAdminController},
      {"McpController", &bindMcpController},
      {"ProposalController", &bindProposalController},
      {"VyraAiController", &bindVyraAiController},
      {"UserToolController", &bindUserToolController},
      {"AgentController", &bindAgentController},
      {"GitController", &bindGitController},
      {"DeviceController", &bindDeviceController},
      {"ESignatureController", &bindESignatureController},
      {"DownloadController", &bindDownloadController},
      {"HistorianController", &bindHistorianController},
      {"CameraController", &bindCameraController},
      {"AuthController", &bindAuthController},
      {"AlarmController", &bindAlarmController},
      {"ProjectController", &bindProjectController},
      {"ReportRenderController", &bindReportRenderController},
  };
  // The array converts to a span whose length is taken from the initializer, so there is no count
  // to update.
  return kBinders;
}

}  // namespace arvane::api::routes
