#pragma once

// REST face of device discovery: runs one network search per request on a
// search thread of its own (two at most at a time), answers with the
// candidate devices, and keeps the console's first-run offer state.

#include <cstdint>

#include "api/Controller.h"

namespace arvane::drivers::discovery {
struct DiscoveryTransports;
}

namespace arvane::core {
struct KordoServices;
}

namespace arvane::api {

struct ControllerConfig;

class DeviceDiscoveryController final : public Controller {
public:
    void bind(ControllerHandlers& handlers) override;

    void discover(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Opens the controller: searches are possible from now on.
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    // Refuses new searches, tells running ones to stop, waits up to `waitMs`
    // for them and then joins every search thread: none outlives the call.
    static void shutdown(std::int64_t waitMs);
    // Replaces the transports of later searches; running ones keep theirs.
    static void setTransports(drivers::discovery::DiscoveryTransports transports);
};

}  // namespace arvane::api
