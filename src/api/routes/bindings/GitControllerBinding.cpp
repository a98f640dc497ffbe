// Where the GitController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getStatus, getLog, getDiff, getFile, postCommit, getBranches, postBranch, postRestore, postRevert, postCheckout) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindGitController(ControllerHandlers& /*handlers*/) {}

void wireGitController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
