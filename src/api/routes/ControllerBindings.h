/*
 * Declares two free functions for each of 43 controllers, one to bind its handlers and one to wire
 * its services, without including a single controller header. Code that registers routes can
 * therefore refer to every controller while depending only on the map, service and config types.
 * The functions return nothing: binding delivers its result through the map passed in, and wiring
 * takes its input from the two const references. ControllerBinders.cpp collects the bind functions
 * in a table, while the wire functions are not part of it.
 */
#pragma once
// One binding per controller: `bind<Name>` adds the handlers the controller
// implements (by method name, e.g. "getTags"); `wire<Name>` hands it the
// services at activation. A route whose handler is not bound answers 503.

#include <map>
#include <string>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "web/Router.h"

namespace arvane::api::routes {

using ControllerHandlers = std::map<std::string, web::RouteHandler, std::less<>>;

// These functions share one signature because the table in ControllerBinders.cpp stores their
// addresses as one type; a changed parameter has to change in all of them and in that type. The
// map is keyed by method name alone, with no controller name in it. If two controllers that use
// the same method name filled one map by assignment, as ReportListController::bind does, the later
// would replace the earlier. The map's std::less<> lets a lookup use a string_view without
// building a std::string.
void bindOutboundHttpController(ControllerHandlers& handlers);
void bindSecurityProfileController(ControllerHandlers& handlers);
void bindDeviceDiscoveryController(ControllerHandlers& handlers);
void bindCommissioningController(ControllerHandlers& handlers);
void bindSmtpConfigController(ControllerHandlers& handlers);
void bindSystemController(ControllerHandlers& handlers);
void bindSmsConfigController(ControllerHandlers& handlers);
void bindNotificationController(ControllerHandlers& handlers);
void bindTagController(ControllerHandlers& handlers);
void bindNamedQueryController(ControllerHandlers& handlers);
void bindOidcController(ControllerHandlers& handlers);
void bindMapController(ControllerHandlers& handlers);
void bindConfigController(ControllerHandlers& handlers);
void bindProjectAssetsController(ControllerHandlers& handlers);
void bindWorkspaceController(ControllerHandlers& handlers);
void bindUserPreferenceController(ControllerHandlers& handlers);
void bindTrendExplorerController(ControllerHandlers& handlers);
void bindUdtController(ControllerHandlers& handlers);
void bindTransformController(ControllerHandlers& handlers);
void bindTagGroupController(ControllerHandlers& handlers);
void bindSettingsController(ControllerHandlers& handlers);
void bindSessionController(ControllerHandlers& handlers);
void bindScriptingApiController(ControllerHandlers& handlers);
// Its route rows name three handlers, so the map needs the keys "listRuns", "downloadRun" and
// "deleteRun", spelt exactly as in ReportRoutes.cpp.
void bindReportRunController(ControllerHandlers& handlers);
// One key is needed here, "listReports", which ReportListController::bind sets to a handler tied
// to that controller object; the object must outlive the handler.
void bindReportListController(ControllerHandlers& handlers);
void bindProjectTemplateController(ControllerHandlers& handlers);
void bindOpcUaServerController(ControllerHandlers& handlers);
void bindVyraAdminController(ControllerHandlers& handlers);
void bindMcpController(ControllerHandlers& handlers);
void bindProposalController(ControllerHandlers& handlers);
void bindVyraAiController(ControllerHandlers& handlers);
void bindUserToolController(ControllerHandlers& handlers);
void bindAgentController(ControllerHandlers& handlers);
void bindGitController(ControllerHandlers& handlers);
void bindDeviceController(ControllerHandlers& handlers);
void bindESignatureController(ControllerHandlers& handlers);
void bindDownloadController(ControllerHandlers& handlers);
void bindHistorianController(ControllerHandlers& handlers);
void bindCameraController(ControllerHandlers& handlers);
void bindAuthController(ControllerHandlers& handlers);
void bindAlarmController(ControllerHandlers& handlers);
void bindProjectController(ControllerHandlers& handlers);
// The only key its routes ask for is "renderReport". Rendering has a controller and a binding of
// its own, apart from the run controller, though both take the same ReportControllerDeps.
void bindReportRenderController(ControllerHandlers& handlers);

// All wire functions take the same two arguments by const reference, so a wiring step reads the
// services and the config but cannot replace them for the controllers wired after it. With a void
// return, a caller gets no result to test.
void wireOutboundHttpController(const core::KordoServices& services, const ControllerConfig& config);
void wireSecurityProfileController(const core::KordoServices& services, const ControllerConfig& config);
void wireDeviceDiscoveryController(const core::KordoServices& services, const ControllerConfig& config);
void wireCommissioningController(const core::KordoServices& services, const ControllerConfig& config);
void wireSmtpConfigController(const core::KordoServices& services, const ControllerConfig& config);
void wireSystemController(const core::KordoServices& services, const ControllerConfig& config);
void wireSmsConfigController(const core::KordoServices& services, const ControllerConfig& config);
void wireNotificationController(const core::KordoServices& services, const ControllerConfig& config);
void wireTagController(const core::KordoServices& services, const ControllerConfig& config);
void wireNamedQueryController(const core::KordoServices& services, const ControllerConfig& config);
void wireOidcController(const core::KordoServices& services, const ControllerConfig& config);
void wireMapController(const core::KordoServices& services, const ControllerConfig& config);
void wireConfigController(const core::KordoServices& services, const ControllerConfig& config);
void wireProjectAssetsController(const core::KordoServices& services, const ControllerConfig& config);
void wireWorkspaceController(const core::KordoServices& services, const ControllerConfig& config);
void wireUserPreferenceController(const core::KordoServices& services, const ControllerConfig& config);
void wireTrendExplorerController(const core::KordoServices& services, const ControllerConfig& config);
void wireUdtController(const core::KordoServices& services, const ControllerConfig& config);
void wireTransformController(const core::KordoServices& services, const ControllerConfig& config);
void wireTagGroupController(const core::KordoServices& services, const ControllerConfig& config);
void wireSettingsController(const core::KordoServices& services, const ControllerConfig& config);
void wireSessionController(const core::KordoServices& services, const ControllerConfig& config);
void wireScriptingApiController(const core::KordoServices& services, const ControllerConfig& config);
// ReportRunController is built from ReportControllerDeps, which holds references to the audit
// logger, config service, report runner, run store and tag service. Copying that struct copies the
// references and not the objects, so all five must outlive the controller.
void wireReportRunController(const core::KordoServices& services, const ControllerConfig& config);
// This controller needs less than its two report neighbours: its Deps holds the config service
// alone, kept as a reference that must stay valid while requests are served.
void wireReportListController(const core::KordoServices& services, const ControllerConfig& config);
void wireProjectTemplateController(const core::KordoServices& services, const ControllerConfig& config);
void wireOpcUaServerController(const core::KordoServices& services, const ControllerConfig& config);
void wireVyraAdminController(const core::KordoServices& services, const ControllerConfig& config);
void wireMcpController(const core::KordoServices& services, const ControllerConfig& config);
void wireProposalController(const core::KordoServices& services, const ControllerConfig& config);
void wireVyraAiController(const core::KordoServices& services, const ControllerConfig& config);
void wireUserToolController(const core::KordoServices& services, const ControllerConfig& config);
void wireAgentController(const core::KordoServices& services, const ControllerConfig& config);
void wireGitController(const core::KordoServices& services, const ControllerConfig& config);
void wireDeviceController(const core::KordoServices& services, const ControllerConfig& config);
void wireESignatureController(const core::KordoServices& services, const ControllerConfig& config);
void wireDownloadController(const core::KordoServices& services, const ControllerConfig& config);
void wireHistorianController(const core::KordoServices& services, const ControllerConfig& config);
void wireCameraController(const core::KordoServices& services, const ControllerConfig& config);
void wireAuthController(const core::KordoServices& services, const ControllerConfig& config);
void wireAlarmController(const core::KordoServices& services, const ControllerConfig& config);
void wireProjectController(const core::KordoServices& services, const ControllerConfig& config);
// The render controller takes the same five references as the run controller, but each of the two
// has its own workers_ member, so their worker pools are separate objects.
void wireReportRenderController(const core::KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api::routes
