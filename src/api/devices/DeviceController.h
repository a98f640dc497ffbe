#pragma once

#include <nlohmann/json_fwd.hpp>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "web/HttpTypes.h"

namespace arvane::api {

class IDeviceDirectory;

// Read-only REST face of the device connections: status rows and browse.
class DeviceController final {
public:
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    static void setDeviceDirectory(IDeviceDirectory* directory);
    static void resetForTesting();

    static void getDevices(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    // Runs the browse on the controller's own worker: a device browse may take
    // seconds and must not hold a web event loop.
    static void browseDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);

    static nlohmann::json statusRow(const nlohmann::json& status);
};

}  // namespace arvane::api
