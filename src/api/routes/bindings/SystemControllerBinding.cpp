/*
 * Joins two sources of handlers under one controller's routes: the health and status handlers come
 * from SystemController, while shutdown, logs, log level, audit log and signature chain come from
 * system_endpoints. All are bound without path arguments.
 */
#include "api/controllers/SystemController.h"
#include "api/routes/ControllerBindings.h"
#include "api/system/SystemEndpoints.h"

namespace arvane::api::routes {

void bindSystemController(ControllerHandlers& handlers) {
  handlers["getHealth"] = web::RouteHandler(&SystemController::getHealth);
  handlers["getHealthReady"] = web::RouteHandler(&SystemController::getHealthReady);
  handlers["getStatus"] = web::RouteHandler(&SystemController::getStatus);
  handlers["postShutdown"] = web::RouteHandler(&system_endpoints::postShutdown);
  handlers["getLogs"] = web::RouteHandler(&system_endpoints::getLogs);
  handlers["postLogLevel"] = web::RouteHandler(&system_endpoints::postLogLevel);
  handlers["getAuditLog"] = web::RouteHandler(&system_endpoints::getAuditLog);
  handlers["getEsignChainVerify"] = web::RouteHandler(&system_endpoints::getEsignChainVerify);
}

// Both sources are wired separately, SystemController first; leaving out either call would leave
// its handlers without these services and configuration.
void wireSystemController(const core::KordoServices& services, const ControllerConfig& config) {
  SystemController::wire(services, config);
  system_endpoints::wire(services, config);
}

}  // namespace arvane::api::routes
