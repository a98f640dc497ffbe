#pragma once

#include "api/devices/IDeviceDirectory.h"

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::api {

// The device connection manager behind the device API. The manager must
// outlive this.
class DeviceManagerDirectory final : public IDeviceDirectory {
public:
    explicit DeviceManagerDirectory(const drivers::DeviceConnectionManager* manager) : manager_(manager) {}

    nlohmann::json statusJson() const override;
    std::shared_ptr<drivers::IDeviceConnection> find(const std::string& name) const override;

private:
    const drivers::DeviceConnectionManager* manager_;
};

}  // namespace arvane::api
