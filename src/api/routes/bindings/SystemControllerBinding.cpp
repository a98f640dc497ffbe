#include "api/controllers/SystemController.h"
#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindSystemController(ControllerHandlers& handlers) {
  handlers["getHealth"] = web::RouteHandler(&SystemController::getHealth);
  handlers["getHealthReady"] = web::RouteHandler(&SystemController::getHealthReady);
  handlers["getStatus"] = web::RouteHandler(&SystemController::getStatus);
}

void wireSystemController(const core::KordoServices& services, const ControllerConfig& config) {
  SystemController::wire(services, config);
}

}  // namespace arvane::api::routes
