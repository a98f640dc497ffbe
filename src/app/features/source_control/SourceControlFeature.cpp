/*
 * Owns the repository wiring and passes calls through to it, so that callers need not know whether
 * the feature has started. Start opens the repository and hooks it into the configuration store,
 * and a stop step unhooks it. The version-control routes get their dependencies from a function
 * that reads the repository state each time it is called.
 */
#include "app/features/source_control/SourceControlFeature.h"

#include "api/ControllerProviders.h"
#include "app/features/source_control/SourceControlWiring.h"
#include "core/config/ConfigService.h"

namespace arvane::app {

SourceControlFeature::SourceControlFeature() = default;
SourceControlFeature::~SourceControlFeature() = default;

StepResult SourceControlFeature::start(const FeatureCore& core) {
    repository_ = std::make_unique<SourceControlWiring>();
    core::ConfigStore& store = core.config.store();
    repository_->open(core.paths.projectPath, core.projectMigrated, store);
    // The hooks hold a plain pointer to the repository, so they must leave the store before the
    // wiring is destroyed. The captured reference is to the store itself, not to the local name.
    core.steps.push([this, &store] { repository_->detach(store); });
    return std::nullopt;
}

api::SourceControl* SourceControlFeature::sourceControl() const noexcept {
    return repository_ ? repository_->sourceControl() : nullptr;
}

std::string SourceControlFeature::unavailableReason() const {
    return repository_ ? repository_->unavailableReason() : std::string();
}

void SourceControlFeature::recordDefaultConfig() {
    if (repository_) repository_->recordDefaultConfig();
}

void SourceControlFeature::connect(websocket::WebSocketServer* webSocketServer) {
    if (repository_) repository_->connect(webSocketServer);
}

std::function<api::GitController::Deps(const api::ControllerConfig&)> SourceControlFeature::gitDeps(
    const FeatureCore& core) const {
    // The core pointers are copied now, while the repository and its unavailable reason are read
    // on each call. A function made before start therefore sees the repository once it is open.
    return [this, auth = core.auth, audit = core.audit, config = &core.config](const api::ControllerConfig& settings) {
        return api::GitController::Deps{
            .auth = *auth,
            .audit = *audit,
            .sourceControl = sourceControl(),
            .unavailableReason = unavailableReason(),
            .config = *config,
            .configPath = settings.configPath,
        };
    };
}

void SourceControlFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kGitControllerRow, [deps = gitDeps(core)](const api::ControllerConfig& settings) {
        return std::make_unique<api::GitController>(deps(settings));
    });
}

}  // namespace arvane::app
