// Where the HistorianController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getHistory, getConnections, postConnection, getConnectionStatus, getConnectionSchema, deleteConnection, putConnection) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindHistorianController(ControllerHandlers& /*handlers*/) {}

void wireHistorianController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
