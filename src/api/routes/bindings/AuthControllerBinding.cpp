// Where the AuthController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (login, refresh, logout, mfaVerify, mfaStatus, mfaEnroll, mfaEnrollConfirm, mfaDisable, mfaRecoveryCodes) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindAuthController(ControllerHandlers& /*handlers*/) {}

void wireAuthController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
