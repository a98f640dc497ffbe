/*
 * Hands the camera service its secret store, snapshot folder and camera list at the start, then
 * feeds it again when a save touches the cameras. Both routes go through one helper, so stored and
 * newly saved sections are parsed and rejected alike.
 */
#include "app/bootstrap/CameraWiring.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config/ConfigService.h"
#include "video/CameraService.h"

namespace arvane::app {

using nlohmann::json;

namespace {

// A missing section is parsed as an empty array, so removing it is handled like saving an empty
// list. When parsing fails, setCameras is not called and the service keeps the cameras it had.
bool applyCameras(video::CameraService& service, const json& document) {
    const json none = json::array();
    const json& section = document.is_object() && document.contains("cameras") ? document["cameras"] : none;
    auto parsed = video::parseCameras(section);
    if (!parsed.error.empty()) {
        spdlog::warn("[CameraController] stored cameras ignored: {}", parsed.error);
        return false;
    }
    service.setCameras(std::move(parsed.cameras));
    return true;
}

}  // namespace

void wireCameraService(video::CameraService& service, const json& document, const std::filesystem::path& projectPath,
                       const security::ISecretStore* secrets) {
    service.setSecretStore(secrets);
    const auto relay = service.relayDescription();
    if (!relay.available) spdlog::warn("[CameraController] video relay not active: {}", relay.detail);
    // Without a project path there is no folder to place snapshots beside, so the cameras in the
    // document are not applied either.
    if (projectPath.empty()) return;
    service.setSnapshotDirectory(projectPath.parent_path() / "camera_snapshots");
    applyCameras(service, document);
    spdlog::info("[CameraController] {} camera(s) loaded.", service.cameras().size());
}

std::uint64_t followCameraSaves(video::CameraService& service, core::ConfigService* config) {
    if (config == nullptr) return 0;
    // The callback holds the service by reference, so the subscription has to be dropped before
    // the service is destroyed.
    return config->subscribe([&service](const core::ConfigChange& change) {
        if (change.touches("cameras") && change.document) applyCameras(service, *change.document);
    });
}

}  // namespace arvane::app
