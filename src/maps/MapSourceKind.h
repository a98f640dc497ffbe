#pragma once

namespace arvane::maps {

// Where the street map's tiles come from; stored by name, the order here is only in memory.
enum class MapSourceKind { none, offline, vector, selfHosted, provider };

} // namespace arvane::maps
