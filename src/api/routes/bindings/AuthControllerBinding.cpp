// Where the AuthController's handlers meet its routes.

#include "api/auth/AuthController.h"
#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

// Fills the map from handler name to callable. The names are plain strings, so a misspelt key
// compiles and merely adds another entry. No controller object is passed, and none of these
// handlers is bound with path arguments.
void bindAuthController(ControllerHandlers& handlers) {
  handlers["login"] = web::RouteHandler(&AuthController::login);
  handlers["refresh"] = web::RouteHandler(&AuthController::refresh);
  handlers["logout"] = web::RouteHandler(&AuthController::logout);
  handlers["mfaVerify"] = web::RouteHandler(&AuthController::mfaVerify);
  handlers["mfaStatus"] = web::RouteHandler(&AuthController::mfaStatus);
  handlers["mfaEnroll"] = web::RouteHandler(&AuthController::mfaEnroll);
  handlers["mfaEnrollConfirm"] = web::RouteHandler(&AuthController::mfaEnrollConfirm);
  handlers["mfaDisable"] = web::RouteHandler(&AuthController::mfaDisable);
  handlers["mfaRecoveryCodes"] = web::RouteHandler(&AuthController::mfaRecoveryCodes);
}

// Hands over the services and configuration, which the binding above never sees.
void wireAuthController(const core::KordoServices& services, const ControllerConfig& config) {
  AuthController::wire(services, config);
}

}  // namespace arvane::api::routes
