/*
 * Declares the functions that create REST controllers, each handing back sole ownership through
 * the base type, so a caller needs no concrete class. Their result is what a `ControllerProvider`
 * returns to `wireAllControllers`, which lets the controller bind its handlers and then keeps it
 * in `WiredControllers` for as long as that wiring lives. A null result is passed over there: the
 * row stays in the table, but its routes have no handler.
 */
#pragma once
// The factory of every controller the registry makes, each defined beside
// its controller.

#include <memory>

#include "api/Controller.h"

namespace arvane::api {

// A controller that binds no handler: its routes answer as unwired.
std::unique_ptr<Controller> makeUnwiredController();

// A `ControllerProvider` is called with the configuration alone, so using one of these factories
// as a provider means capturing `services`. If it is captured by reference, it must still exist
// when `wireAllControllers` calls the provider, which is later than the call to `add`.
std::unique_ptr<Controller> makeAgentController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeAlarmController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeAuthController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeCameraController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeCommissioningController(const KordoServices& services,
                                                        const ControllerConfig& config);
// `config` comes by reference and is only sure to exist during the call, so a controller that
// needs a setting while serving requests should keep its own copy of it.
std::unique_ptr<Controller> makeConfigController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeDeviceController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeDownloadController(const KordoServices& services,
                                                   const ControllerConfig& config);
std::unique_ptr<Controller> makeESignatureController(const KordoServices& services,
                                                     const ControllerConfig& config);
std::unique_ptr<Controller> makeGitController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeHistorianController(const KordoServices& services,
                                                    const ControllerConfig& config);
// No factory is told the name of its row. The pairing is made by whoever adds the provider, and a
// controller paired with the wrong row would bind handler names that the row's routes do not look
// up, leaving those routes without a handler.
std::unique_ptr<Controller> makeProjectController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeUserPreferenceController(const KordoServices& services,
                                                         const ControllerConfig& config);
std::unique_ptr<Controller> makeTrendExplorerController(const KordoServices& services,
                                                        const ControllerConfig& config);
std::unique_ptr<Controller> makeSettingsController(const KordoServices& services,
                                                   const ControllerConfig& config);
std::unique_ptr<Controller> makeProjectAssetsController(const KordoServices& services,
                                                        const ControllerConfig& config);
std::unique_ptr<Controller> makeProjectTemplateController(const KordoServices& services,
                                                          const ControllerConfig& config);
// The workspace gate is not a parameter here. `wireAllControllers` applies it to the bound
// handlers afterwards, going by the row's `workspaceModule`, so a controller need not know whether
// its workspace is withheld.
std::unique_ptr<Controller> makeWorkspaceController(const KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeMapController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeOutboundHttpController(const KordoServices& services,
                                                       const ControllerConfig& config);
std::unique_ptr<Controller> makeScriptingApiController(const KordoServices& services,
                                                      const ControllerConfig& config);
// A factory that throws inside a provider has a wider effect than one returning null: the
// exception ends `wireAllControllers` and no controller is wired, while null costs only that one
// row.
std::unique_ptr<Controller> makeOidcController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeNotificationController(const KordoServices& services,
                                                       const ControllerConfig& config);
std::unique_ptr<Controller> makeSmsConfigController(const KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeSmtpConfigController(const KordoServices& services,
                                                     const ControllerConfig& config);
std::unique_ptr<Controller> makeReportRenderController(const KordoServices& services,
                                                       const ControllerConfig& config);
// The report factories return separate objects, so one controller can be missing while the others
// serve, and state they share has to reach them from outside.
std::unique_ptr<Controller> makeReportRunController(const KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeReportListController(const KordoServices& services,
                                                     const ControllerConfig& config);
std::unique_ptr<Controller> makeSecurityProfileController(const KordoServices& services,
                                                          const ControllerConfig& config);
// Handlers may run on any web thread, so mutable state kept in a returned controller needs its own
// synchronisation.
std::unique_ptr<Controller> makeSessionController(const KordoServices& services,
                                                  const ControllerConfig& config);
std::unique_ptr<Controller> makeSystemController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeTagController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeTagGroupController(const KordoServices& services,
                                                   const ControllerConfig& config);
std::unique_ptr<Controller> makeTransformController(const KordoServices& services,
                                                    const ControllerConfig& config);
std::unique_ptr<Controller> makeUdtController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeProposalController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeVyraAiController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeMcpController(const KordoServices& services, const ControllerConfig& config);
std::unique_ptr<Controller> makeVyraAdminController(const KordoServices& services, const ControllerConfig& config);
// When adding a factory, define it with exactly the declared signature. A mismatch in the
// parameters still compiles as an overload and shows up only at link time, once something calls
// the declared one.
std::unique_ptr<Controller> makeUserToolController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
