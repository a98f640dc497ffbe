/*
 * Answers relay calls without contacting a camera or keeping state: opening a session and taking a
 * snapshot both return the same refusal text, closing a session does nothing, and a session id is
 * reported as live whatever it holds.
 */
#include "video/CameraRelay.h"

namespace arvane::video {

RelayDescription NullCameraRelay::describe() const {
    return {false, "none",
            "Relay not installed: WebRTC streaming of RTSP/ONVIF cameras is unavailable. MJPEG, HLS and file "
            "sources, ONVIF PTZ and snapshots from a still URL still work."};
}

OpenSessionResult NullCameraRelay::openSession(const CameraConfig&, const CameraCredentials&, const std::string&) {
    return std::string(kRefusal);
}

void NullCameraRelay::closeSession(const std::string&) {}

std::string NullCameraRelay::sessionState(const std::string&) const { return "live"; }

RelaySnapshotResult NullCameraRelay::snapshot(const CameraConfig&, const CameraCredentials&) {
    return std::string(kRefusal);
}

}  // namespace arvane::video
