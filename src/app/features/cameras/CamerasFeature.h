#pragma once
// The cameras: their sessions, media, PTZ and snapshots, and the video relay
// when it can run; kept in step with saves of the cameras and relay sections.

#include <cstdint>
#include <memory>

#include "app/features/Feature.h"

namespace arvane::video {
class CameraService;
}

namespace arvane::app {

class CamerasFeature final : public Feature {
public:
    CamerasFeature();
    ~CamerasFeature() override;

    std::string_view name() const override { return "cameras"; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;
    // Transfers in flight end before the web server waits for the camera
    // controller's threads.
    void quiesce() override;

private:
    std::unique_ptr<video::CameraService> service_;
};

}  // namespace arvane::app
