/*
 * Hands status and lookup calls straight to the device connection manager, keeping no copy of its
 * answers.
 */
#include "api/devices/DeviceManagerDirectory.h"

#include "drivers/DeviceConnectionManager.h"

namespace arvane::api {

nlohmann::json DeviceManagerDirectory::statusJson() const { return manager_->statusJson(); }

std::shared_ptr<drivers::IDeviceConnection> DeviceManagerDirectory::find(const std::string& name) const {
    return manager_->find(name);
}

}  // namespace arvane::api
