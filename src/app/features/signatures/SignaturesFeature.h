#pragma once
// Electronic signatures: the tamper-evident chain they are recorded in, its
// start-up verification and the sign-and-execute service.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::app {

class ESignatureSubsystem;

class SignaturesFeature final : public Feature {
public:
    SignaturesFeature();
    ~SignaturesFeature() override;

    std::string_view name() const override { return "signatures"; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

private:
    std::unique_ptr<ESignatureSubsystem> subsystem_;
};

}  // namespace arvane::app
