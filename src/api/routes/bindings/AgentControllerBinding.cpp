// Where the AgentController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (list, runs, getRun, getOne, putOne, runNow) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindAgentController(ControllerHandlers& /*handlers*/) {}

void wireAgentController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
