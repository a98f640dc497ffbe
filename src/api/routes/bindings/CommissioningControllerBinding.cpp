// Where the CommissioningController's handlers meet its routes.

#include "api/auth/CommissioningController.h"
#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

// Both handlers are bound by name without a controller object or path arguments. Assigning a key
// again would replace the earlier handler.
void bindCommissioningController(ControllerHandlers& handlers) {
  handlers["getState"] = web::RouteHandler(&CommissioningController::getState);
  handlers["createFirstAdmin"] = web::RouteHandler(&CommissioningController::createFirstAdmin);
}

// Services and configuration reach the controller here, separately from the binding.
void wireCommissioningController(const core::KordoServices& services,
                                 const ControllerConfig& config) {
  CommissioningController::wire(services, config);
}

}  // namespace arvane::api::routes
