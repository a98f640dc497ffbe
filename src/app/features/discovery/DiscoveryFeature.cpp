#include "app/features/discovery/DiscoveryFeature.h"

#include <cstdint>

#include "api/KordoServices.h"
#include "drivers/discovery/DiscoverySearches.h"

namespace arvane::app {

namespace {

constexpr std::int64_t kDiscoveryStopWaitMs = 20000;

}  // namespace

DiscoveryFeature::DiscoveryFeature() = default;
DiscoveryFeature::~DiscoveryFeature() = default;

StepResult DiscoveryFeature::start(const FeatureCore&) {
    searches_ = std::make_unique<drivers::discovery::DiscoverySearches>();
    return std::nullopt;
}

void DiscoveryFeature::provide(api::KordoServices& services) { services.discoverySearches = searches_.get(); }

void DiscoveryFeature::quiesce() {
    if (searches_) searches_->stop(kDiscoveryStopWaitMs);
}

}  // namespace arvane::app
