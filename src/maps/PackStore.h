#pragma once

#include "maps/MapPacks.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::maps {

// Every regular file (a link by its target) directly in `folder` whose name is
// a pack name, inspected, in the order the file system lists them; a missing
// folder lists nothing.
std::vector<MapPackInfo> listMapPacks(const std::filesystem::path& folder);

struct StoredPack {
    enum class Outcome { stored, cannotCreateFolder, cannotWrite, invalid, inUse };
    Outcome outcome = Outcome::cannotWrite;
    MapPackInfo info;  // stored: the pack as it now is; invalid: the inspection that refused it
};

// Stores an upload complete-or-nothing: the bytes go to "<name>.part" beside
// the pack (a spooled body is moved there when it can be, copied otherwise),
// are flushed to disk and inspected under the pack's name, and only a valid
// pack is renamed over the old one; anything else leaves no ".part" and the
// old pack untouched. Give either `bodyFile` (non-empty) or `body`.
StoredPack storeMapPack(const std::filesystem::path& folder, const std::string& name,
                        const std::filesystem::path& bodyFile, std::string_view body);

// True when a file of that name was removed.
bool deleteMapPack(const std::filesystem::path& folder, const std::string& name);

} // namespace arvane::maps
