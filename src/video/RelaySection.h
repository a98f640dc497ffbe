#pragma once
// The project's `cameraRelay` section as the configuration console saves it.
// The relay reads it whole; the one thing checked here is that TURN
// credentials of its ICE servers go to the secret store and the section
// keeps only references to them.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "video/CameraConfig.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::video {

inline constexpr std::size_t kMaxIceServers = 16;

struct RelaySaveResult {
    nlohmann::json section;  // null on error
    std::string error;
    // To apply only once the document holding `section` is saved.
    std::vector<SecretChange> secretChanges;
};

std::string iceCredentialSecretName(std::size_t index);
RelaySaveResult saveRelaySection(const nlohmann::json& existing, const nlohmann::json& incoming,
                                 const core::ISecretStore* store);
// The section with every stored credential shown as the mask.
nlohmann::json maskedRelaySection(const nlohmann::json& section);

}  // namespace arvane::video
