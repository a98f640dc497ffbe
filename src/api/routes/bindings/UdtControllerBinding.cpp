// Where the UdtController's handlers meet its routes.

#include "api/routes/ControllerBindings.h"
#include "api/udts/UdtController.h"

namespace arvane::api::routes {

// Binds definition and instance handlers in one map, so their names must stay distinct: a repeated
// key would replace the earlier handler without any error.
void bindUdtController(ControllerHandlers& handlers) {
    handlers["getDefinitions"] = web::RouteHandler(&UdtController::getDefinitions);
    handlers["createDefinition"] = web::RouteHandler(&UdtController::createDefinition);
    // The handlers for a single definition take one path argument, so a route such as "/x/{id}"
    // with its one placeholder fits them.
    handlers["getDefinition"] = web::RouteHandler::withArgs<1>(&UdtController::getDefinition);
    handlers["updateDefinition"] = web::RouteHandler::withArgs<1>(&UdtController::updateDefinition);
    handlers["deleteDefinition"] = web::RouteHandler::withArgs<1>(&UdtController::deleteDefinition);
    handlers["getInstances"] = web::RouteHandler(&UdtController::getInstances);
    // Also takes one path argument, unlike getInstances, which is bound without any.
    handlers["getInstancesByType"] = web::RouteHandler::withArgs<1>(&UdtController::getInstancesByType);
    handlers["createInstance"] = web::RouteHandler(&UdtController::createInstance);
    // From here on no handler is given a path argument; the instance or folder concerned has to be
    // read from the request.
    handlers["deleteInstance"] = web::RouteHandler(&UdtController::deleteInstance);
    handlers["renameInstance"] = web::RouteHandler(&UdtController::renameInstance);
    handlers["updateOverrides"] = web::RouteHandler(&UdtController::updateOverrides);
    handlers["previewPromotion"] = web::RouteHandler(&UdtController::previewPromotion);
    handlers["promoteFolder"] = web::RouteHandler(&UdtController::promoteFolder);
}

// Passes the services and configuration to the controller, which the binding above does not
// receive.
void wireUdtController(const core::KordoServices& services, const ControllerConfig& config) {
    UdtController::wire(services, config);
}

}  // namespace arvane::api::routes
