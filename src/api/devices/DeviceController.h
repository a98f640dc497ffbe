#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::api {

class IDeviceDirectory;

// Read-only REST face of the device connections: status rows and browse.
class DeviceController final : public Controller {
public:
    // The directory is `services.deviceDirectory` when given, else one over
    // `services.deviceConnectionManager`; without either, every request is
    // answered 503.
    struct Deps {
        // The device connections; read through `directory` when one is given.
        drivers::DeviceConnectionManager* devices = nullptr;
        // The device connections as the device routes see them.
        IDeviceDirectory* directory = nullptr;
    };

    explicit DeviceController(Deps deps);
    ~DeviceController() override;

    void bind(ControllerHandlers& handlers) override;

    void getDevices(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    // Runs the browse on the controller's own worker: a device browse may take
    // seconds and must not hold a web event loop.
    void browseDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);

    static nlohmann::json statusRow(const nlohmann::json& status);

private:
    class BrowseWorker;

    std::unique_ptr<IDeviceDirectory> ownDirectory_;
    IDeviceDirectory* const directory_;
    std::unique_ptr<BrowseWorker> browses_;
};

// The routes of DeviceController (DeviceRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kDeviceControllerRow;

}  // namespace arvane::api
