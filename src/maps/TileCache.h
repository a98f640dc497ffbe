#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace arvane::maps {

struct CachedTile {
    std::string body;
    std::string contentType;
};

// Proxied tiles in memory, bounded by body bytes, least recently used forgotten first.
// Its mutex is the innermost lock of the maps code.
class TileCache {
public:
    static constexpr std::uint64_t capacityBytes = 67108864;

    std::optional<CachedTile> get(const std::string& key);
    void put(const std::string& key, CachedTile tile);
    void clear();
    std::uint64_t usedBytes() const;

private:
    struct Entry {
        CachedTile tile;
        std::list<std::string>::iterator position;
    };
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
    std::list<std::string> recency_;
    std::unordered_map<std::string, Entry> entries_;
};

TileCache& tileCache();

} // namespace arvane::maps
