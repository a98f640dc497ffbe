// Where the SessionController's handlers meet its routes.

#include "api/auth/SessionController.h"
#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

// terminateSession is bound with one path argument, matching a route with a single placeholder;
// listSessions takes none. Changing either count means changing the route's path too.
void bindSessionController(ControllerHandlers& handlers) {
  handlers["listSessions"] = web::RouteHandler(&SessionController::listSessions);
  handlers["terminateSession"] = web::RouteHandler::withArgs<1>(&SessionController::terminateSession);
}

void wireSessionController(const core::KordoServices& services, const ControllerConfig& config) {
  SessionController::wire(services, config);
}

}  // namespace arvane::api::routes
