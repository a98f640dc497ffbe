// The routes of DeviceController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/devices/DeviceController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kDeviceRoutes[] = {
    {"getDevices", "GET OPTIONS", "/api/devices", kDeviceStatus},
    {"browseDevice", "GET OPTIONS", "/api/devices/{1}/browse", kDeviceStatus},
};

}  // namespace

extern const ControllerRow kDeviceControllerRow{"DeviceController", kDeviceRoutes};

}  // namespace arvane::api
