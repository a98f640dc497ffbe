#pragma once

#include "maps/MapSourceKind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::maps {

struct TileUrlParts {
    std::string origin;
    std::string path;
    bool https = false;
};

// Empty when acceptable, else the one message the caller shows.
std::string validateUrlTemplate(std::string_view urlTemplate, MapSourceKind source);
std::string expandUrlTemplate(std::string_view urlTemplate, std::int32_t z, std::int32_t x, std::int32_t y,
                              std::string_view key);
std::optional<TileUrlParts> splitTileUrl(std::string_view url);
bool isLoopbackUrl(std::string_view url);

// Zoom 0..24 and x, y inside the 2^z grid; every tile read passes through it before any I/O.
bool isValidTileCoordinate(std::uint32_t z, std::int64_t x, std::int64_t y);
std::optional<std::int32_t> parseTileNumber(std::string_view segment);
// Only these raster images are passed on; anything else from upstream is not a tile.
std::string tileContentType(const std::vector<std::uint8_t>& bytes);
std::string tileContentType(std::string_view bytes);

} // namespace arvane::maps
