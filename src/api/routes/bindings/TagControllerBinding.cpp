// Where the TagController's handlers meet its routes.

#include "api/routes/ControllerBindings.h"
#include "api/tags/TagController.h"

namespace arvane::api::routes {

// Binds the tag handlers by name, in two shapes. The collection handlers, renameTag and
// getTagMembers among them, get no path argument, so whatever tag they act on must come from the
// request itself.
void bindTagController(ControllerHandlers& handlers) {
    handlers["getTags"] = web::RouteHandler(&TagController::getTags);
    handlers["createTag"] = web::RouteHandler(&TagController::createTag);
    handlers["renameTag"] = web::RouteHandler(&TagController::renameTag);
    handlers["browseTags"] = web::RouteHandler(&TagController::browseTags);
    handlers["searchTags"] = web::RouteHandler(&TagController::searchTags);
    handlers["validateTags"] = web::RouteHandler(&TagController::validateTags);
    handlers["getTagMembers"] = web::RouteHandler(&TagController::getTagMembers);
    handlers["getProviders"] = web::RouteHandler(&TagController::getProviders);
    // These three take one path argument, so their routes need one placeholder or a regex, which
    // placeholderCount also counts as one.
    handlers["getTag"] = web::RouteHandler::withArgs<1>(&TagController::getTag);
    handlers["writeTag"] = web::RouteHandler::withArgs<1>(&TagController::writeTag);
    handlers["deleteTag"] = web::RouteHandler::withArgs<1>(&TagController::deleteTag);
}

// Passes on the services and configuration; binding alone gives the handlers neither.
void wireTagController(const core::KordoServices& services, const ControllerConfig& config) {
    TagController::wire(services, config);
}

}  // namespace arvane::api::routes
