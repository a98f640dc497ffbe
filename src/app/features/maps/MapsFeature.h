#pragma once
// The street map: live settings read on first use, tiles proxied on a thread
// of its own, map packs in the project's maps folder.

#include <cstdint>
#include <memory>

#include "app/features/Feature.h"

namespace arvane::maps {
class MapService;
}

namespace arvane::app {

class MapsFeature final : public Feature {
public:
    MapsFeature();
    ~MapsFeature() override;

    std::string_view name() const override { return "maps"; }
    // The server's security headers name the map hosts in force.
    FeaturePhase phase() const override { return FeaturePhase::BeforeServer; }
    StepResult start(const FeatureCore& core) override;
    void configureServer(api::RestServerOptions& options) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

private:
    std::unique_ptr<maps::MapService> service_;
};

}  // namespace arvane::app
