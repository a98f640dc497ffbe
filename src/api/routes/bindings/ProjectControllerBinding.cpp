// Where the ProjectController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getProjects, getProject, saveProject, deleteProject, listProjectScripts, upsertProjectScript, getProjectScript, updateProjectScript, deleteProjectScript, runComponentEventScript, runComponentMessageHandlerScript, runNamedScript, getProjectStylesheet, putProjectStylesheet) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindProjectController(ControllerHandlers& /*handlers*/) {}

void wireProjectController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
