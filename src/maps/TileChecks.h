#pragma once

#include <cstdint>

namespace arvane::maps {

// Zoom 0..24 and x, y inside the 2^z grid; every tile read passes through it before any I/O.
bool isValidTileCoordinate(std::uint32_t z, std::int64_t x, std::int64_t y);

} // namespace arvane::maps
