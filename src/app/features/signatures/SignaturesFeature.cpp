#include "app/features/signatures/SignaturesFeature.h"

#include <nlohmann/json.hpp>

#include "api/KordoServices.h"
#include "settings/SecurityLiveState.h"
#include "settings/SecuritySettings.h"
#include "app/features/signatures/ESignatureSubsystem.h"
#include "core/base/EnvironmentSecrets.h"

namespace arvane::app {

SignaturesFeature::SignaturesFeature() = default;
SignaturesFeature::~SignaturesFeature() = default;

StepResult SignaturesFeature::start(const FeatureCore& core) {
    if (core.tags == nullptr || core.securityLive == nullptr)
        return std::string("e-signatures need the tag service and the security profile's running state");
    const auto key = core.environment != nullptr ? core.environment->value("ARVANE_ESIGNATURE_HMAC_KEY")
                                                 : std::optional<std::string>();
    subsystem_ = std::make_unique<ESignatureSubsystem>(core.paths.dataDir, key, *core.tags, core.auth, core.audit,
                                                       settings::auditVerifyChainAtBoot(core.startupDocument),
                                                       *core.securityLive);
    core.securityLive->setAuditChain(subsystem_->chain());
    // No request may reach the chain once it goes: the server stops before this runs.
    core.steps.push([this, live = core.securityLive] {
        live->setAuditChain(nullptr);
        subsystem_.reset();
    });
    return std::nullopt;
}

void SignaturesFeature::provide(api::KordoServices& services) {
    services.eSignatureService = subsystem_ ? subsystem_->service() : nullptr;
    services.auditChain = subsystem_ ? subsystem_->chainAccess() : nullptr;
}

}  // namespace arvane::app
