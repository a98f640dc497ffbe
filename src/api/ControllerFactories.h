#pragma once
// The factory of every controller the registry makes, each defined beside
// its controller.

#include <memory>

#include "api/Controller.h"

namespace arvane::api {

// A controller that binds no handler: its routes answer as unwired.
std::unique_ptr<Controller> makeUnwiredController();

std::unique_ptr<Controller> makeAlarmController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeAuthController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeCommissioningController(const core::KordoServices& services,
                                                        const ControllerConfig& config);
std::unique_ptr<Controller> makeConfigController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeDeviceController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeDownloadController(const core::KordoServices& services,
                                                   const ControllerConfig& config);
std::unique_ptr<Controller> makeESignatureController(const core::KordoServices& services,
                                                     const ControllerConfig& config);
std::unique_ptr<Controller> makeHistorianController(const core::KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeProjectController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeUserPreferenceController(const core::KordoServices& services,
                                                         const ControllerConfig& config);
std::unique_ptr<Controller> makeTrendExplorerController(const core::KordoServices& services,
                                                        const ControllerConfig& config);
std::unique_ptr<Controller> makeSettingsController(const core::KordoServices& services,
                                                   const ControllerConfig& config);
std::unique_ptr<Controller> makeProjectAssetsController(const core::KordoServices& services,
                                                        const ControllerConfig& config);
std::unique_ptr<Controller> makeWorkspaceController(const core::KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeOutboundHttpController(const core::KordoServices& services,
                                                       const ControllerConfig& config);
std::unique_ptr<Controller> makeScriptingApiController(const core::KordoServices& services,
                                                      const ControllerConfig& config);
std::unique_ptr<Controller> makeOidcController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeNotificationController(const core::KordoServices& services,
                                                       const ControllerConfig& config);
std::unique_ptr<Controller> makeSmsConfigController(const core::KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeSmtpConfigController(const core::KordoServices& services,
                                                     const ControllerConfig& config);
std::unique_ptr<Controller> makeSecurityProfileController(const core::KordoServices& services,
                                                          const ControllerConfig& config);
std::unique_ptr<Controller> makeSessionController(const core::KordoServices& services,
                                                  const ControllerConfig& config);
std::unique_ptr<Controller> makeSystemController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeTagController(const core::KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeTagGroupController(const core::KordoServices& services,
                                                   const ControllerConfig& config);
std::unique_ptr<Controller> makeTransformController(const core::KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeUdtController(const core::KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
