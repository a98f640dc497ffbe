#pragma once
// Device discovery: the searches the discovery routes start, two at most at
// a time, each on a thread of its own.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::drivers::discovery {
class DiscoverySearches;
}

namespace arvane::app {

class DiscoveryFeature final : public Feature {
public:
    DiscoveryFeature();
    ~DiscoveryFeature() override;

    std::string_view name() const override { return "discovery"; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;
    // Running searches stop and are joined, so their replies still go out.
    void quiesce() override;

private:
    std::unique_ptr<drivers::discovery::DiscoverySearches> searches_;
};

}  // namespace arvane::app
