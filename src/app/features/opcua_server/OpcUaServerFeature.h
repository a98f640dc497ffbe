#pragma once
// The gateway's own OPC UA server over the tag service. A failed start is
// logged and the gateway runs on without it.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::app {

class OpcUaServerFeature final : public Feature {
public:
    OpcUaServerFeature();
    ~OpcUaServerFeature() override;

    std::string_view name() const override { return "opcuaServer"; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

private:
    std::unique_ptr<opcua_server::OpcUaServerEngine> engine_;
};

}  // namespace arvane::app
