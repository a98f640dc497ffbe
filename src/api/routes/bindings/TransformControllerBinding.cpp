// Where the TransformController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (preview) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindTransformController(ControllerHandlers& /*handlers*/) {}

void wireTransformController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
