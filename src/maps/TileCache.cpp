/*
 * Holds tiles in a map beside a list of their keys, newest use first, with each entry pointing at
 * its place in the list. Both change together under one mutex, and `used_` stays the sum of the
 * stored body sizes.
 */
#include "maps/TileCache.h"

namespace arvane::maps {

std::optional<CachedTile> TileCache::get(const std::string& key)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Splicing relinks the node without copying the key, and the stored iterator stays valid.
    if (it->second.position != recency_.begin()) recency_.splice(recency_.begin(), recency_, it->second.position);
    return it->second.tile;
}

void TileCache::put(const std::string& key, CachedTile tile)
{
    std::lock_guard lock(mutex_);
    if (tile.body.size() > capacityBytes) return;
    if (const auto it = entries_.find(key); it != entries_.end()) {
        used_ -= it->second.tile.body.size();
        recency_.erase(it->second.position);
        entries_.erase(it);
    }
    used_ += tile.body.size();
    recency_.push_front(key);
    entries_.emplace(key, Entry{std::move(tile), recency_.begin()});
    // The new tile is at the front and fits the capacity alone, so older ones go first and it
    // stays.
    while (used_ > capacityBytes && !recency_.empty()) {
        const auto victim = entries_.find(recency_.back());
        used_ -= victim->second.tile.body.size();
        entries_.erase(victim);
        recency_.pop_back();
    }
}

void TileCache::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    recency_.clear();
    used_ = 0;
}

std::uint64_t TileCache::usedBytes() const
{
    std::lock_guard lock(mutex_);
    return used_;
}

TileCache& tileCache()
{
    static TileCache cache;
    return cache;
}

} // namespace arvane::maps
