#include "maps/TileChecks.h"

#include <algorithm>

namespace arvane::maps {

bool isValidTileCoordinate(std::uint32_t z, std::int64_t x, std::int64_t y)
{
    if (z > 24 || x < 0 || y < 0) return false;
    return std::max(x, y) < (std::int64_t{1} << z);
}

} // namespace arvane::maps
