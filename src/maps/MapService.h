#pragma once

#include "maps/MapPacks.h"
#include "maps/MapSettings.h"
#include "maps/TileCache.h"
#include "maps/TileProxy.h"
#include "outbound/GuardedDestination.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace arvane::core {
class ISecretStore;
}

namespace arvane::maps {

// The settings map requests work from, with the two keys resolved. Handed out by value.
struct LiveMapSettings {
    MapSettings settings;
    std::string apiKey;
    std::string googleApiKey;
};

// Reads the stored "maps" section of a project document and resolves its keys
// through `secrets` (may be null); a key that does not resolve is logged and
// stays configured with an empty value.
LiveMapSettings liveSettingsFromDocument(const nlohmann::json& document, const core::ISecretStore* secrets,
                                         const OriginNormaliser& normalise);

// "selfHosted|<template>|z/x/y": tiles of different sources or templates never mix; no key in it.
std::string upstreamTileKey(const LiveMapSettings& live, std::int32_t z, std::int32_t x, std::int32_t y);

// How an upstream tile request ended.
struct UpstreamTile {
    enum class Outcome { tile, badUrl, unreachable, notFound, refused, notRaster, blocked };
    Outcome outcome = Outcome::unreachable;
    CachedTile tile;
};

// What a raster tile request reads of the live settings.
struct TileSource {
    MapSourceKind source = MapSourceKind::none;
    bool usable = false;  // isMapSourceUsable
    std::int32_t minZoom = 0;
    std::int32_t maxZoom = 19;
    std::string packPath;  // the offline pack's path in the maps folder
};

struct MapServiceOptions {
    std::filesystem::path mapsFolder;
    // The project document as saved now; throws when it cannot be read.
    std::function<std::shared_ptr<const nlohmann::json>()> loadDocument;
    core::ISecretStore* secrets = nullptr;
    OriginNormaliser normalise;
    TileProxyOptions proxy;
    // The outbound policy upstream fetches are held to; none or null: the default policy.
    outbound::PolicySource outboundPolicy;
};

// The street map's live state: the settings every map request reads (loaded
// from the project on first use, replaced by each save), the proxied-tile
// cache and the upstream proxy. Owned by the bootstrap.
class MapService final {
public:
    explicit MapService(MapServiceOptions options);
    ~MapService();
    MapService(const MapService&) = delete;
    MapService& operator=(const MapService&) = delete;

    LiveMapSettings current();
    // Read for every tile: the few settings a tile request needs, without a
    // copy of the whole settings.
    TileSource tileSource();
    // Back to not loaded; the tile cache is emptied.
    void invalidate();
    // The stored settings changed elsewhere (a restore, a revert, an outside
    // edit): the next request reads them again; the tile cache is emptied.
    void reloadOnNextUse();
    // Held by a save across writing the project and install(), so that a first
    // load never puts older settings over a save's.
    std::unique_lock<std::mutex> lockForSave();
    // The settings a save just wrote; empties the tile cache.
    void install(LiveMapSettings live);

    bool googleMapsEnabled();
    std::vector<std::string> onlineTileHosts();
    // Moves on with every change to what the two above answer (a save, a
    // reload, the first load), so a reader may keep their answers until it
    // moves: read without a lock.
    std::uint64_t settingsGeneration() const { return generation_.load(std::memory_order_acquire); }

    const std::filesystem::path& mapsFolder() const { return options_.mapsFolder; }
    core::ISecretStore* secrets() const { return options_.secrets; }
    const OriginNormaliser& normaliser() const { return options_.normalise; }
    TileCache& cache() { return cache_; }
    MbtilesReaders& packReaders() { return packReaders_; }

    // Answers from the cache or fetches upstream; `done` runs on the calling
    // thread (cache hit, bad URL, refusal) or on the proxy thread.
    void upstreamTile(const LiveMapSettings& live, std::int32_t z, std::int32_t x, std::int32_t y,
                      std::function<void(UpstreamTile)> done);

    // One upload per pack name at a time; false when that name is already being written.
    bool beginUpload(const std::string& name);
    void endUpload(const std::string& name);

    // Ends every upstream fetch and joins the proxy thread.
    void stop();

private:
    void setLive(LiveMapSettings live);

    MapServiceOptions options_;
    std::mutex saveMutex_;
    std::mutex slotMutex_;
    bool loaded_ = false;
    std::atomic<std::uint64_t> generation_{1};  // moved on under slotMutex_
    LiveMapSettings live_;
    TileSource tileSource_;  // follows live_
    TileCache& cache_;
    TileProxy proxy_;
    MbtilesReaders packReaders_;
    std::mutex uploadsMutex_;
    std::set<std::string> uploads_;
};

} // namespace arvane::maps
