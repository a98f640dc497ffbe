// Where the ProjectTemplateController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (listTemplates, createTemplate, getTemplate, deleteTemplate, getTemplateThumbnail, listScreenTemplates, getScreenTemplate, listPaletteTemplates, createPaletteTemplate, getPaletteTemplate, deletePaletteTemplate, getPaletteThumbnail) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindProjectTemplateController(ControllerHandlers& /*handlers*/) {}

void wireProjectTemplateController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
