/*
 * Starts the signature subsystem, publishes its chain and service to the rest of the gateway, and
 * registers the signature controller. Start requires the tag service and the live security state,
 * then shares the chain with that state and, where present, the exports. A stop step undoes the
 * sharing with the live state before destroying the subsystem.
 */
#include "app/features/signatures/SignaturesFeature.h"

#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/signatures/ESignatureController.h"
#include "app/features/signatures/ESignatureSubsystem.h"
#include "core/base/EnvironmentSecrets.h"
#include "settings/SecurityLiveState.h"
#include "settings/SecuritySettings.h"

namespace arvane::app {

SignaturesFeature::SignaturesFeature() = default;
SignaturesFeature::~SignaturesFeature() = default;

StepResult SignaturesFeature::start(const FeatureCore& core) {
    // Checked before anything is created, so a refused start leaves nothing to undo.
    if (core.tags == nullptr || core.securityLive == nullptr)
        return std::string("e-signatures need the tag service and the security profile's running state");
    const auto key = core.environment != nullptr ? core.environment->value("ARVANE_ESIGNATURE_HMAC_KEY")
                                                 : std::optional<std::string>();
    subsystem_ = std::make_unique<ESignatureSubsystem>(core.paths.dataDir, key, *core.tags, core.auth, core.audit,
                                                       settings::auditVerifyChainAtBoot(core.startupDocument),
                                                       *core.securityLive);
    // The chain is null if the subsystem could not open it; start still succeeds, and the exports
    // below then receive null pointers too.
    core.securityLive->setAuditChain(subsystem_->chain());
    if (core.exports != nullptr) {
        core.exports->eSignatures = subsystem_->service();
        core.exports->auditChain = subsystem_->chainAccess();
    }
    // No request may reach the chain once it goes: the server stops before this runs.
    core.steps.push([this, live = core.securityLive] {
        // The live state lets go of its chain before the subsystem is destroyed.
        live->setAuditChain(nullptr);
        subsystem_.reset();
    });
    return std::nullopt;
}

void SignaturesFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kESignatureControllerRow,
                  [this, audit = core.audit, idempotency = core.idempotency](const api::ControllerConfig&) {
                      // The subsystem is looked up when the factory runs. The service is null if
                      // the feature has not started, has stopped, or could not open its chain.
                      return std::make_unique<api::ESignatureController>(api::ESignatureController::Deps{
                          .audit = *audit,
                          .signatures = subsystem_ ? subsystem_->service() : nullptr,
                          .idempotency = *idempotency,
                      });
                  });
}

}  // namespace arvane::app
