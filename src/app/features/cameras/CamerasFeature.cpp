#include "app/features/cameras/CamerasFeature.h"

#include <nlohmann/json.hpp>

#include "api/KordoServices.h"
#include "app/bootstrap/CameraWiring.h"
#include "core/config/ConfigService.h"
#include "video/CameraService.h"

namespace arvane::app {

CamerasFeature::CamerasFeature() = default;
CamerasFeature::~CamerasFeature() = default;

StepResult CamerasFeature::start(const FeatureCore& core) {
    service_ = std::make_unique<video::CameraService>();
    service_->setOutboundPolicy(core.outboundPolicy);
    auto relay = wireCameraService(*service_, core.startupDocument, core.paths.projectPath, core.secrets);
    const std::uint64_t subscription = followCameraSaves(*service_, &core.config, std::move(relay), core.secrets);
    core.steps.push([config = &core.config, subscription] {
        if (subscription != 0) config->unsubscribe(subscription);
    });
    return std::nullopt;
}

void CamerasFeature::provide(api::KordoServices& services) { services.cameraService = service_.get(); }

void CamerasFeature::quiesce() {
    if (service_) service_->stop();
}

}  // namespace arvane::app
