#pragma once

// REST face of device discovery: hands one network search per request to
// the gateway's search pool, answers with the candidate devices, and keeps
// the console's first-run offer state. Without a pool its routes answer 503.

#include <memory>

#include "api/Controller.h"
#include "api/RequestWorkers.h"

namespace arvane::drivers::discovery {
class DiscoverySearches;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {}

namespace arvane::api {

struct ControllerConfig;

class DeviceDiscoveryController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        // The running device connections; none: no devices feature runs.
        drivers::DeviceConnectionManager* devices = nullptr;
        // The one writer of the project document.
        core::ConfigService& config;
        // Where searches run; none: the routes answer 503.
        drivers::discovery::DiscoverySearches* searches = nullptr;
        std::string configPath;
        // Where the first-run state is read and written; null: one thread of its own.
        IRequestWorkers* workers = nullptr;
    };

    explicit DeviceDiscoveryController(Deps deps);
    ~DeviceDiscoveryController() override;

    void bind(ControllerHandlers& handlers) override;

    void discover(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // What the routes and the running searches share; a search keeps it
    // alive until its reply is sent.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    SaveWorkers saveWorkers_;  // last: it stops first
};

// The routes of DeviceDiscoveryController (DiscoveryRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kDeviceDiscoveryControllerRow;

}  // namespace arvane::api
