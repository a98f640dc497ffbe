#pragma once
// Single sign-on: the OpenID Connect relying party, kept in step with saves of
// the sso section and with client secrets stored through the settings routes.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::security::oidc {
class OidcService;
}

namespace arvane::app {

class SsoFeature final : public Feature {
public:
    SsoFeature();
    ~SsoFeature() override;

    std::string_view name() const override { return "sso"; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

private:
    std::unique_ptr<security::oidc::OidcService> service_;
};

}  // namespace arvane::app
