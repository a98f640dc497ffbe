#pragma once
// How the gateway gives the camera service its cameras, secrets and snapshot
// folder, and keeps the cameras in step with saves of the project.

#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace arvane::video {
class CameraService;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class ISecretStore;
}

namespace arvane::app {

// Sets the service up from the project document. A cameras section that does
// not validate is logged and leaves the service without cameras.
void wireCameraService(video::CameraService& service, const nlohmann::json& document,
                       const std::filesystem::path& projectPath, const security::ISecretStore* secrets);

// Applies every save (or restore) that touches the cameras section; returns
// the subscription to drop in teardown, 0 without a configuration service.
std::uint64_t followCameraSaves(video::CameraService& service, core::ConfigService* config);

}  // namespace arvane::app
