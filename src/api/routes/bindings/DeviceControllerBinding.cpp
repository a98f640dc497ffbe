// Where the DeviceController's handlers meet its routes.

#include "api/devices/DeviceController.h"
#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

// browseDevice takes one path argument, so its route needs exactly one placeholder, or a regex,
// which also counts as one. getDevices is bound without any.
void bindDeviceController(ControllerHandlers& handlers) {
    handlers["getDevices"] = web::RouteHandler(&DeviceController::getDevices);
    handlers["browseDevice"] = web::RouteHandler::withArgs<1>(&DeviceController::browseDevice);
}

void wireDeviceController(const core::KordoServices& services, const ControllerConfig& config) {
    DeviceController::wire(services, config);
}

}  // namespace arvane::api::routes
