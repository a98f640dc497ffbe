// Where the CameraController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (list, session, webrtcOffer, webrtcClose, webrtcState, media, mediaFile, ptz, ptzPresets, snapshot, snapshots, snapshotImage, getConfig, putConfig, discover, probe) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindCameraController(ControllerHandlers& /*handlers*/) {}

void wireCameraController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
