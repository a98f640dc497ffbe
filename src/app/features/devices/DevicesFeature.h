#pragma once
// The device connections: every field-protocol driver of the registry, the
// connections of the project loaded with their tags and groups, their
// credentials from the secret store.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::core {
class TagManager;
}

namespace arvane::drivers {
class DeviceConnectionManager;
class TagGroupManagerSource;
}  // namespace arvane::drivers

namespace arvane::app {

class DevicesFeature final : public Feature {
public:
    DevicesFeature();
    ~DevicesFeature() override;

    std::string_view name() const override { return "devices"; }
    // Loaded once the tag engine is built; they poll once it starts.
    FeaturePhase phase() const override { return FeaturePhase::WithDevices; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // Null before the feature starts.
    drivers::DeviceConnectionManager* connections() const noexcept { return connections_.get(); }

private:
    // Shares the runtime bundle's tag manager without owning it: the
    // connection manager takes a shared pointer.
    std::shared_ptr<core::TagManager> sharedTagManager_;
    std::unique_ptr<drivers::TagGroupManagerSource> tagGroupSource_;
    std::unique_ptr<drivers::DeviceConnectionManager> connections_;
};

}  // namespace arvane::app
