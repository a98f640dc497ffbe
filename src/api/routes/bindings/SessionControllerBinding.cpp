// Where the SessionController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (listSessions, terminateSession) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindSessionController(ControllerHandlers& /*handlers*/) {}

void wireSessionController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
