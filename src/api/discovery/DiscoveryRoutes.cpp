// The routes of DeviceDiscoveryController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/discovery/DeviceDiscoveryController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kDeviceDiscoveryRoutes[] = {
    {"discover", "POST OPTIONS", "/api/config/device-discovery", kConfig},
    {"getState", "GET OPTIONS", "/api/config/device-discovery/state", kConfig},
    {"putState", "PUT OPTIONS", "/api/config/device-discovery/state", kConfig},
};

}  // namespace

extern const ControllerRow kDeviceDiscoveryControllerRow{"DeviceDiscoveryController", kDeviceDiscoveryRoutes};

}  // namespace arvane::api
