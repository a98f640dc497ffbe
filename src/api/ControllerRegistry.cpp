#include "api/ControllerRegistry.h"

#include "api/routes/ControllerBindings.h"

namespace arvane::api {

std::span<const ControllerRegistryEntry> controllerRegistry() {
  static constexpr ControllerRegistryEntry kRegistry[] = {
      {"AgentController", &routes::wireAgentController},
      {"UserToolController", &routes::wireUserToolController},
      {"AlarmController", &routes::wireAlarmController},
      {"AuthController", &routes::wireAuthController},
      {"CameraController", &routes::wireCameraController},
      {"CommissioningController", &routes::wireCommissioningController},
      {"ConfigController", &routes::wireConfigController},
      {"DeviceController", &routes::wireDeviceController},
      {"DeviceDiscoveryController", &routes::wireDeviceDiscoveryController},
      {"DownloadController", &routes::wireDownloadController},
      {"ESignatureController", &routes::wireESignatureController},
      {"GitController", &routes::wireGitController},
      {"HistorianController", &routes::wireHistorianController},
      {"VyraAdminController", &routes::wireVyraAdminController},
      {"VyraAiController", &routes::wireVyraAiController},
      {"McpController", &routes::wireMcpController},
      {"MapController", &routes::wireMapController},
      {"NamedQueryController", &routes::wireNamedQueryController},
      {"OpcUaServerController", &routes::wireOpcUaServerController},
      {"ProposalController", &routes::wireProposalController},
      {"ProjectAssetsController", &routes::wireProjectAssetsController},
      {"ProjectController", &routes::wireProjectController},
      {"ProjectTemplateController", &routes::wireProjectTemplateController},
      {"ReportListController", &routes::wireReportListController},
      {"ReportRenderController", &routes::wireReportRenderController},
      {"ReportRunController", &routes::wireReportRunController},
      {"ScriptingApiController", &routes::wireScriptingApiController},
      {"SecurityProfileController", &routes::wireSecurityProfileController},
      {"SessionController", &routes::wireSessionController},
      {"SettingsController", &routes::wireSettingsController},
      {"SystemController", &routes::wireSystemController},
      {"TagController", &routes::wireTagController},
      {"TagGroupController", &routes::wireTagGroupController},
      {"TransformController", &routes::wireTransformController},
      {"UdtController", &routes::wireUdtController},
      {"TrendExplorerController", &routes::wireTrendExplorerController},
      {"UserPreferenceController", &routes::wireUserPreferenceController},
      {"WorkspaceController", &routes::wireWorkspaceController},
  };
  return kRegistry;
}

std::vector<std::string> wireAllControllers(const core::KordoServices& services,
                                            const ControllerConfig& config) {
  std::vector<std::string> names;
  names.reserve(controllerRegistry().size());
  for (const auto& entry : controllerRegistry()) {
    entry.wire(services, config);
    names.emplace_back(entry.name);
  }
  return names;
}

std::vector<std::string> registeredControllerNames() {
  std::vector<std::string> names;
  for (const auto& entry : controllerRegistry()) names.emplace_back(entry.name);
  return names;
}

}  // namespace arvane::api
