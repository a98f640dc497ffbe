// Where the TagController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getTags, createTag, renameTag, browseTags, searchTags, validateTags, getTagMembers, getTag, writeTag, deleteTag, getProviders) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindTagController(ControllerHandlers& /*handlers*/) {}

void wireTagController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
