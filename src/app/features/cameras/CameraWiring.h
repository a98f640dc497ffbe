#pragma once
// How the gateway gives the camera service its cameras, secrets and snapshot
// folder, and keeps the cameras in step with saves of the project.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::video {
class CameraService;
class FfmpegLibdatachannelRelay;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::core {
class ISecretStore;
}

namespace arvane::app {

// Sets the service up from the project document. A cameras section that does
// not validate is logged and leaves the service without cameras. Builds the
// video relay from the "cameraRelay" settings and installs it when it can
// run; returns it either way, so that saves reach its settings, which the
// configuration shows whether or not the relay runs. `relayDisabled` keeps
// the relay from running with that reason.
std::shared_ptr<video::FfmpegLibdatachannelRelay> wireCameraService(
    video::CameraService& service, const nlohmann::json& document, const std::filesystem::path& projectPath,
    const core::ISecretStore* secrets, std::optional<std::string> relayDisabled = std::nullopt);

// Applies every save (or restore) that touches the cameras or relay section;
// returns the subscription to drop in teardown, 0 without a configuration service.
std::uint64_t followCameraSaves(video::CameraService& service, core::ConfigService* config,
                                std::shared_ptr<video::FfmpegLibdatachannelRelay> relay = nullptr,
                                const core::ISecretStore* secrets = nullptr);

}  // namespace arvane::app
