// Where the TagGroupController's handlers meet its routes.

#include "api/routes/ControllerBindings.h"
#include "api/taggroups/TagGroupController.h"

namespace arvane::api::routes {

// No tag group handler is bound with a path argument, so resolveTagGroup and assignTagGroups must
// find their targets in the request itself. A route path with a placeholder would need withArgs
// here.
void bindTagGroupController(ControllerHandlers& handlers) {
    handlers["getTagGroups"] = web::RouteHandler(&TagGroupController::getTagGroups);
    handlers["putTagGroups"] = web::RouteHandler(&TagGroupController::putTagGroups);
    handlers["resolveTagGroup"] = web::RouteHandler(&TagGroupController::resolveTagGroup);
    handlers["assignTagGroups"] = web::RouteHandler(&TagGroupController::assignTagGroups);
}

void wireTagGroupController(const core::KordoServices& services, const ControllerConfig& config) {
    TagGroupController::wire(services, config);
}

}  // namespace arvane::api::routes
