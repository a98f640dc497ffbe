#pragma once

#include "maps/MapSourceKind.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::maps {

// Holds only whether keys are stored, never a key value.
struct MapSettings {
    MapSourceKind source = MapSourceKind::none;
    std::string offlinePack;
    std::string urlTemplate;
    std::string attribution;
    std::int32_t minZoom = 0;
    std::int32_t maxZoom = 19;
    bool apiKeyConfigured = false;
    bool googleApiKeyConfigured = false;
    std::int32_t maxPackMb = 512;
    std::vector<std::string> onlineHosts;
};

// The browser-origin rule lives with the WebSocket door, above this library; the caller hands it in.
// Returns the normalised scheme://host[:port], or nothing when the entry is not a bare origin.
using OriginNormaliser = std::function<std::optional<std::string>(std::string_view)>;

std::string mapSourceName(MapSourceKind kind);
std::optional<MapSourceKind> parseMapSourceName(std::string_view name);

// Strict check of an administrator's edit: the first problem, or empty and out replaced as a whole.
std::string parseMapSettings(const nlohmann::json& body, MapSettings& out, const OriginNormaliser& normalise);
// Lenient reader of the stored section; never fails.
MapSettings readMapSettings(const nlohmann::json& section, bool apiKeyConfigured, bool googleApiKeyConfigured,
                            const OriginNormaliser& normalise);
nlohmann::json serializeMapSettings(const MapSettings& settings);
bool isMapSourceUsable(const MapSettings& settings);
std::string displayAttribution(std::string_view attribution, MapSourceKind source);

} // namespace arvane::maps
