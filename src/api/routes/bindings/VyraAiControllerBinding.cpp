// Where the VyraAiController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getStatus, getSettings, putSettings, listProviders, createProvider, updateProvider, deleteProvider, testProvider, getUsage, listTranscripts, exportTranscripts, purgeTranscripts, chat, assist, summary) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindVyraAiController(ControllerHandlers& /*handlers*/) {}

void wireVyraAiController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
