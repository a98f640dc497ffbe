/*
 * Builds the OpenID Connect service from the project's sso settings and swaps new settings into it
 * while the program runs. Updates arrive by two routes, a configuration change that touches sso
 * and the live hook called with the bare section, and both go through ssoSettingsOf. The
 * controller factory reads the service pointer when it is called, so start has to run before
 * controllers are made.
 */
#include "app/features/sso/SsoFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigLiveHooks.h"
#include "api/ControllerProviders.h"
#include "api/sso/OidcController.h"
#include "core/base/ISecretStore.h"
#include "core/config/ConfigService.h"
#include "core/config/ProjectConfig.h"
#include "security/oidc/OidcService.h"

namespace arvane::app {

namespace {

// Wraps the document in a temporary ProjectConfig so a reload reads sso through the same
// ssoSettings() call as start. The resolver must be attached before that call; with a null store
// none is set.
security::oidc::SsoSection ssoSettingsOf(const nlohmann::json& document, const core::ISecretStore* secrets) {
    core::ProjectConfig saved(document, {});
    if (secrets != nullptr) saved.setSecretResolver(secrets->resolver());
    return saved.ssoSettings();
}

}  // namespace

SsoFeature::SsoFeature() = default;
SsoFeature::~SsoFeature() = default;

StepResult SsoFeature::start(const FeatureCore& core) {
    service_ = std::make_unique<security::oidc::OidcService>(core.project != nullptr ? core.project->ssoSettings()
                                                                                     : security::oidc::SsoSection{});
    const auto http = security::oidc::OidcService::makeHttpHooks();
    service_->setHttpHooks(http.get, http.post);
    // A saved sso section reaches sign-ins without a restart.
    const auto subscription =
        core.config.subscribe([service = service_.get(), secrets = core.secrets](const core::ConfigChange& change) {
            if (change.touches("sso")) service->updateConfig(ssoSettingsOf(*change.document, secrets));
        });
    // A new client secret changes the store, not the section: the settings
    // routes and the restore tell the service themselves once it is stored.
    if (core.liveHooks != nullptr)
        core.liveHooks->ssoChanged = [service = service_.get(), secrets = core.secrets](const nlohmann::json& section) {
            // The hook receives the section alone, while ssoSettingsOf expects a whole document,
            // so the section is put back under its sso key.
            service->updateConfig(ssoSettingsOf(nlohmann::json{{"sso", section}}, secrets));
            spdlog::info("[RestServer] OidcService config hot-reloaded.");
        };
    // Both callbacks hold the raw service pointer, so they are detached before the service is
    // destroyed.
    core.steps.push([this, config = &core.config, hooks = core.liveHooks, subscription] {
        config->unsubscribe(subscription);
        if (hooks != nullptr) hooks->ssoChanged = nullptr;
        service_.reset();
    });
    return std::nullopt;
}

void SsoFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kOidcControllerRow, [this, auth = core.auth, audit = core.audit](const api::ControllerConfig&) {
        return std::make_unique<api::OidcController>(
            api::OidcController::Deps{.oidc = service_.get(), .auth = *auth, .audit = *audit});
    });
}

}  // namespace arvane::app
