// Where the UserPreferenceController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getPreferences, putPreferences) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindUserPreferenceController(ControllerHandlers& /*handlers*/) {}

void wireUserPreferenceController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
