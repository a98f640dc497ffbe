#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace arvane::drivers {
class IDeviceConnection;
}

namespace arvane::api {

// What the device API needs of the device connection manager. A found
// connection is shared, so a device removed meanwhile stays alive for the
// length of a request.
class IDeviceDirectory {
public:
    virtual ~IDeviceDirectory() = default;
    // False while there are no device connections to ask (answered 503).
    virtual bool available() const { return true; }
    virtual nlohmann::json statusJson() const = 0;
    virtual std::shared_ptr<drivers::IDeviceConnection> find(const std::string& name) const = 0;
};

}  // namespace arvane::api
