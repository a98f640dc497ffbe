// The routes of CameraController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/cameras/CameraController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Ties the HTTP surface of the cameras to handler names: a row gives methods, a path pattern and
// an access rule, and the numbered placeholders fill the handler's string arguments in turn, so
// {1} is the camera id and {2} the ticket or session id. The offer row must stay ahead of the two
// webrtc/{2} rows, since "offer" also fits {2} and all three accept OPTIONS. The media rows are
// public because the ticket in their path stands in for a signed-in caller.
constexpr RouteSpec kCameraRoutes[] = {
    {"list", "GET OPTIONS", "/api/cameras", kRuntime},
    {"session", "POST OPTIONS", "/api/cameras/{1}/session", kRuntime},
    {"webrtcOffer", "POST OPTIONS", "/api/cameras/{1}/webrtc/offer", kRuntime},
    {"webrtcClose", "DELETE OPTIONS", "/api/cameras/{1}/webrtc/{2}", kRuntime},
    {"webrtcState", "GET OPTIONS", "/api/cameras/{1}/webrtc/{2}", kRuntime},
    {"media", "GET OPTIONS", "/api/cameras/{1}/media/{2}", kPublic},
    {"mediaFile", "GET OPTIONS", "/api/cameras/{1}/media/{2}/{3}", kPublic},
    {"ptz", "POST OPTIONS", "/api/cameras/{1}/ptz", kRuntimeOrTagWrite},
    {"ptzPresets", "GET OPTIONS", "/api/cameras/{1}/ptz/presets", kRuntime},
    {"snapshot", "POST OPTIONS", "/api/cameras/{1}/snapshot", kTagWrite},
    {"snapshots", "GET OPTIONS", "/api/camera-snapshots", kRuntime},
    {"snapshotImage", "GET OPTIONS", "/api/camera-snapshots/{1}", kRuntime},
    {"getConfig", "GET OPTIONS", "/api/config/cameras", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/cameras", kConfig},
    {"discover", "POST OPTIONS", "/api/config/cameras/discover", kConfig},
    {"probe", "POST OPTIONS", "/api/config/cameras/probe", kConfig},
};

}  // namespace

// A const at namespace scope is local to its source by default; extern gives the row the linkage
// the header's declaration promises.
extern const ControllerRow kCameraControllerRow{"CameraController", kCameraRoutes};

}  // namespace arvane::api
