#pragma once
// The video relay's settings: the project's "cameraRelay" object, read leniently
// (out-of-range numbers are clamped, wrong types fall back to defaults).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace arvane::video {

// The stream hub's share of the relay settings: the first seven fields of RelayOptions.
struct HubOptions {
    std::uint64_t maxCameras = 8;
    std::uint64_t maxViewersPerCamera = 16;
    std::int64_t idleMs = 10000;
    std::int64_t reconnectMinMs = 1000;
    std::int64_t reconnectMaxMs = 30000;
    std::int64_t subscribeWaitMs = 5000;
    std::uint64_t cacheLimitBytes = 4194304;
};

struct RelayOptions {
    std::uint64_t maxCameras = 8;
    std::uint64_t maxViewersPerCamera = 16;
    std::int64_t idleMs = 10000;
    std::int64_t reconnectMinMs = 1000;
    std::int64_t reconnectMaxMs = 30000;
    std::int64_t subscribeWaitMs = 5000;
    std::uint64_t cacheLimitBytes = 4194304;
    std::string rtspTransport = "tcp";
    std::int64_t openTimeoutMs = 5000;
    std::int64_t readTimeoutMs = 10000;
    std::uint64_t maxSessions = 64;
    std::vector<std::string> iceServers;
    std::uint16_t icePort = 0;
    std::int64_t connectTimeoutSeconds = 20;
    std::int64_t iceGatheringWaitMs = 3000;

    HubOptions hubOptions() const {
        return {maxCameras, maxViewersPerCamera, idleMs, reconnectMinMs, reconnectMaxMs, subscribeWaitMs,
                cacheLimitBytes};
    }
};

// Throws nlohmann's type_error (302) when "rtspTransport" is present and not a string.
RelayOptions parseRelayOptions(const nlohmann::json& settings);
nlohmann::json relayOptionsToJson(const RelayOptions& options);

}  // namespace arvane::video
