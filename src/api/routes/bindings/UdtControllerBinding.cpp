// Where the UdtController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getDefinitions, createDefinition, getInstances, createInstance, deleteInstance, updateOverrides, renameInstance, previewPromotion, promoteFolder, getDefinition, updateDefinition, deleteDefinition, getInstancesByType) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindUdtController(ControllerHandlers& /*handlers*/) {}

void wireUdtController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
