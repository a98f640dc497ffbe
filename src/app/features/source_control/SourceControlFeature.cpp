#include "app/features/source_control/SourceControlFeature.h"

#include "app/features/source_control/SourceControlWiring.h"
#include "core/config/ConfigService.h"

namespace arvane::app {

SourceControlFeature::SourceControlFeature() = default;
SourceControlFeature::~SourceControlFeature() = default;

StepResult SourceControlFeature::start(const FeatureCore& core) {
    repository_ = std::make_unique<SourceControlWiring>();
    core::ConfigStore& store = core.config.store();
    repository_->open(core.paths.projectPath, core.projectMigrated, store);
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

}  // namespace arvane::app
