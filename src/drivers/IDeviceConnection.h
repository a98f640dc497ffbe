#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::core {
class TagManager;
}

namespace arvane::drivers {

// One entry of a device browse as the device API shows it.
struct DeviceBrowseNode {
    std::string name;
    std::string path;
    std::string dataType;
    bool isFolder = false;
};

// One configured device as the rest of the system sees it. connect() returns at
// once; disconnect() may be called on a connection that never connected and more
// than once; every query may be called from any thread while the connection runs.
class IDeviceConnection {
public:
    virtual ~IDeviceConnection() = default;

    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    virtual bool isOnline() const = 0;
    virtual const std::string& name() const = 0;
    virtual std::string driverName() const = 0;
    virtual void setTagManager(std::shared_ptr<core::TagManager> tagManager) = 0;
    virtual std::vector<DeviceBrowseNode> browse(const std::string& path) = 0;
    virtual std::string lastError() const = 0;
    virtual std::int64_t lastAttemptMs() const = 0;
    virtual bool hasSettled() const = 0;
    virtual nlohmann::json configJson() const = 0;
    virtual nlohmann::json statusJson() const = 0;
};

}  // namespace arvane::drivers
