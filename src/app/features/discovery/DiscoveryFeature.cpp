/*
 * Owns the discovery searches, lends them to the discovery controller and stops them on quiesce,
 * before the feature itself is destroyed.
 */
#include "app/features/discovery/DiscoveryFeature.h"

#include <cstdint>

#include "api/ControllerProviders.h"
#include "api/discovery/DeviceDiscoveryController.h"
#include "core/config/ConfigService.h"
#include "drivers/discovery/DiscoverySearches.h"

namespace arvane::app {

namespace {

// Twenty seconds, passed to the searches as the limit when they are stopped.
constexpr std::int64_t kDiscoveryStopWaitMs = 20000;

}  // namespace

DiscoveryFeature::DiscoveryFeature() = default;
DiscoveryFeature::~DiscoveryFeature() = default;

StepResult DiscoveryFeature::start(const FeatureCore&) {
    searches_ = std::make_unique<drivers::discovery::DiscoverySearches>();
    return std::nullopt;
}

void DiscoveryFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    // The audit pointer is dereferenced in the factory and so must be set, while the device
    // manager is handed on as a pointer.
    providers.add(api::kDeviceDiscoveryControllerRow, [this, config = &core.config, audit = core.audit,
                                                       devices = core.devices](const api::ControllerConfig& settings) {
        return std::make_unique<api::DeviceDiscoveryController>(api::DeviceDiscoveryController::Deps{
            .audit = *audit,
            .devices = devices,
            .config = *config,
            .searches = searches_.get(),
            .configPath = settings.configPath,
        });
    });
}

void DiscoveryFeature::quiesce() {
    // The searches exist only after start, so an earlier quiesce has nothing to stop.
    if (searches_) searches_->stop(kDiscoveryStopWaitMs);
}

}  // namespace arvane::app
