/*
 * Translates the project document into cameras and relay options for the camera service, once at
 * startup and again on saves. Wiring builds the relay, gives the service a way to read the relay's
 * current options, and installs the relay only if it reports itself available. The save
 * subscription reuses the same two translation helpers, so a stored section is read alike in both
 * cases. Bad input is logged and not thrown: invalid cameras leave the service's list as it was,
 * and unreadable relay settings give default options.
 */
#include "app/features/cameras/CameraWiring.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config/ConfigService.h"
#include "core/config/SecretReference.h"
#include "core/base/ISecretStore.h"
#include "video/CameraService.h"
#include "video/relay/FfmpegLibdatachannelRelay.h"

namespace arvane::app {

using nlohmann::json;

namespace {

// The list is replaced whole or not at all: one parse error keeps the cameras the service already
// has. A document without the section is parsed as an empty array.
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

// The relay takes ICE servers as URLs; the console stores them as objects
// whose TURN credential sits in the secret store. Those become
// "turn:user:credential@host" here and are never logged.
json relaySettings(const json& document, const core::ISecretStore* secrets) {
    // Works on a copy, since the server list is rewritten with resolved credentials that must not
    // reach the stored document.
    json section = document.is_object() && document.contains("cameraRelay") ? document["cameraRelay"] : json::object();
    if (!section.is_object()) return section;
    const auto servers = section.find("iceServers");
    if (servers == section.end() || !servers->is_array()) return section;
    const core::SecretResolver resolver = secrets != nullptr ? secrets->resolver() : core::SecretResolver();
    json urls = json::array();
    for (const auto& server : *servers) {
        if (server.is_string()) {
            urls.push_back(server);
            continue;
        }
        // An entry that is neither a string nor an object with a string "urls" is dropped, and the
        // others still count.
        if (!server.is_object() || !server.contains("urls") || !server["urls"].is_string()) continue;
        std::string url = server["urls"].get<std::string>();
        const std::string user = server.value("username", std::string());
        const auto credential =
            core::resolveSecretRef(server.value("credential", json(nullptr)), resolver, "cameraRelay.iceServers");
        const auto colon = url.find(':');
        // The user goes in after the first colon: "turn:host:3478" with user "u" and credential
        // "p" becomes "turn:u:p@host:3478". If the credential resolves to nothing it is
        // "turn:u@host:3478", and without a user the URL stays as it is.
        if (!user.empty() && colon != std::string::npos)
            url = url.substr(0, colon + 1) + user + (credential.value.empty() ? "" : ":" + credential.value) + "@" +
                  url.substr(colon + 1);
        urls.push_back(url);
    }
    section["iceServers"] = std::move(urls);
    return section;
}

video::RelayOptions relayOptionsFrom(const json& document, const core::ISecretStore* secrets) {
    try {
        return video::parseRelayOptions(relaySettings(document, secrets));
    } catch (const std::exception& e) {
        spdlog::warn("[CameraController] cameraRelay settings unreadable ({}); using the defaults", e.what());
        return {};
    }
}

}  // namespace

std::shared_ptr<video::FfmpegLibdatachannelRelay> wireCameraService(video::CameraService& service,
                                                                    const json& document,
                                                                    const std::filesystem::path& projectPath,
                                                                    const core::ISecretStore* secrets,
                                                                    std::optional<std::string> relayDisabled) {
    // Set before the cameras are loaded further down, so the service has the store by the time it
    // receives them.
    service.setSecretStore(secrets);
    auto relay = std::make_shared<video::FfmpegLibdatachannelRelay>(relayOptionsFrom(document, secrets),
                                                                    video::SourceFactory(), std::move(relayDisabled));
    const auto description = relay->describe();
    // The stored settings are shown (and kept in step with saves) even when
    // the relay cannot run, so the console never loses them; the service
    // keeps the relay for as long as it lives.
    service.setRelayOptions([relay] { return video::relayOptionsToJson(relay->options()); });
    if (description.available)
        service.setRelay(relay);
    else
        spdlog::warn("[CameraController] video relay not active: {}", description.detail);
    // Without a project path there is no folder to put snapshots beside, and the cameras are not
    // loaded either.
    if (!projectPath.empty()) {
        service.setSnapshotDirectory(projectPath.parent_path() / "camera_snapshots");
        applyCameras(service, document);
        spdlog::info("[CameraController] {} camera(s) loaded.", service.cameras().size());
    }
    return relay;
}

std::uint64_t followCameraSaves(video::CameraService& service, core::ConfigService* config,
                                std::shared_ptr<video::FfmpegLibdatachannelRelay> relay,
                                const core::ISecretStore* secrets) {
    if (config == nullptr) return 0;
    // Held weakly so the subscription does not prolong the relay's life; once it is gone, or if
    // none was given, relay changes are ignored. The service is captured by reference, so the
    // subscription must be dropped before the service is destroyed.
    const std::weak_ptr<video::FfmpegLibdatachannelRelay> weakRelay = relay;
    return config->subscribe([&service, weakRelay, secrets](const core::ConfigChange& change) {
        if (change.touches("cameras") && change.document) applyCameras(service, *change.document);
        if (change.touches("cameraRelay") && change.document)
            if (const auto live = weakRelay.lock()) live->setOptions(relayOptionsFrom(*change.document, secrets));
    });
}

}  // namespace arvane::app
