/*
 * Owns the camera service and connects it to the project configuration. Start creates the service,
 * wires cameras and relay from the startup document, then subscribes to saves with that same
 * relay.
 */
#include "app/features/cameras/CamerasFeature.h"

#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/cameras/CameraController.h"
#include "app/features/cameras/CameraWiring.h"
#include "core/config/ConfigService.h"
#include "video/CameraService.h"

namespace arvane::app {

CamerasFeature::CamerasFeature() = default;
CamerasFeature::~CamerasFeature() = default;

StepResult CamerasFeature::start(const FeatureCore& core) {
    service_ = std::make_unique<video::CameraService>();
    // The outbound policy goes in before the wiring, so no camera is loaded ahead of it.
    service_->setOutboundPolicy(core.outboundPolicy);
    auto relay = wireCameraService(*service_, core.startupDocument, core.paths.projectPath, core.secrets);
    const std::uint64_t subscription = followCameraSaves(*service_, &core.config, std::move(relay), core.secrets);
    // The save callback refers to the service, so it has to be unsubscribed while the service
    // still exists.
    core.steps.push([config = &core.config, subscription] {
        if (subscription != 0) config->unsubscribe(subscription);
    });
    return std::nullopt;
}

void CamerasFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kCameraControllerRow, [this, config = &core.config, auth = core.auth, audit = core.audit,
                                              secrets = core.secrets](const api::ControllerConfig&) {
        return std::make_unique<api::CameraController>(api::CameraController::Deps{
            .auth = *auth, .audit = *audit, .secrets = *secrets, .config = *config, .cameras = service_.get()});
    });
}

void CamerasFeature::quiesce() {
    // Does nothing if the feature was not started.
    if (service_) service_->stop();
}

}  // namespace arvane::app
