/*
 * Keeps one loaded copy of the map settings, answers requests from it and fetches proxied tiles.
 * Settings are read from the project document on first use or put in place by a save; both ways
 * end in setLive(), which also derives tileSource_ and moves generation_ on. slotMutex_ guards
 * that copy, and saveMutex_, taken before it, keeps a first load and a save apart. An upstream
 * tile goes from cache lookup to URL to proxy, and its completion caches what proved to be a tile
 * before handing it on.
 */
#include "maps/MapService.h"

#include "core/base/ISecretStore.h"
#include "core/config/SecretReference.h"
#include "maps/TileChecks.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace arvane::maps {
namespace {

// A secret reference counts as configured before anyone tries to resolve it; a missing key arrives
// as JSON null and does not count.
bool keyConfigured(const nlohmann::json& value) {
    return core::isSecretReference(value) || (value.is_string() && !value.get_ref<const std::string&>().empty());
}

std::string resolveKey(const nlohmann::json& value, const core::ISecretStore* secrets, std::string_view label) {
    const core::SecretResolver resolver = secrets != nullptr ? secrets->resolver() : core::SecretResolver{};
    auto resolved = core::resolveSecretRef(value, resolver, label);
    if (!resolved.warning.empty()) spdlog::warn("[MapService] {}", resolved.warning);
    return std::move(resolved.value);
}

}  // namespace

LiveMapSettings liveSettingsFromDocument(const nlohmann::json& document, const core::ISecretStore* secrets,
                                         const OriginNormaliser& normalise) {
    // Static because `section` is bound by reference: the fallback has to outlive the expression
    // that picks it. A document that is no object, or whose "maps" is absent or no object, thus
    // reads as an empty section.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const auto it = document.is_object() ? document.find("maps") : document.end();
    const nlohmann::json& section = document.is_object() && it != document.end() && it->is_object() ? *it : kEmpty;
    const nlohmann::json apiKey = section.value("apiKey", nlohmann::json());
    const nlohmann::json googleKey = section.value("googleApiKey", nlohmann::json());
    LiveMapSettings live;
    live.settings = readMapSettings(section, keyConfigured(apiKey), keyConfigured(googleKey), normalise);
    if (live.settings.apiKeyConfigured) live.apiKey = resolveKey(apiKey, secrets, "maps.apiKey");
    if (live.settings.googleApiKeyConfigured) live.googleApiKey = resolveKey(googleKey, secrets, "maps.googleApiKey");
    return live;
}

std::string upstreamTileKey(const LiveMapSettings& live, std::int32_t z, std::int32_t x, std::int32_t y) {
    return mapSourceName(live.settings.source) + "|" + live.settings.urlTemplate + "|" + std::to_string(z) + "/" +
           std::to_string(x) + "/" + std::to_string(y);
}

// options_ is declared before proxy_, so it is filled first and proxy_ can be built from the
// member; the parameter is already moved from. cache_ is only a reference to what tileCache()
// returns, so invalidate() also drops tiles put there earlier.
MapService::MapService(MapServiceOptions options)
    : options_(std::move(options)), cache_(tileCache()), proxy_(options_.proxy) {
    invalidate();
}

// Completions capture `this` and write to cache_, so the proxy thread has to be joined before any
// member goes away.
MapService::~MapService() { stop(); }

LiveMapSettings MapService::current() {
    {
        std::lock_guard slot(slotMutex_);
        if (loaded_) return live_;
    }
    // slotMutex_ was let go above because the order is saveMutex_ first, then slotMutex_, as in a
    // save that calls install(). A thread that holds lockForSave() must not come here while
    // nothing is loaded: it would wait for itself.
    std::lock_guard save(saveMutex_);
    std::lock_guard slot(slotMutex_);
    // Asked again, since another load or a save may have filled the slot during the wait for
    // saveMutex_. The load runs under both locks, so loadDocument must not call back into the
    // settings.
    if (!loaded_) {
        std::shared_ptr<const nlohmann::json> document;
        try {
            if (options_.loadDocument) document = options_.loadDocument();
        } catch (const std::exception&) {
            // An unreadable project leaves the map on its defaults.
        }
        static const nlohmann::json kNoProject = nlohmann::json::object();
        // A load that threw or gave null is marked loaded as well, so the defaults stay until a
        // reload, an invalidate() or a save.
        setLive(liveSettingsFromDocument(document ? *document : kNoProject, options_.secrets, options_.normalise));
    }
    return live_;
}

TileSource MapService::tileSource() {
    {
        std::lock_guard slot(slotMutex_);
        if (loaded_) return tileSource_;
    }
    // Called for its effect of filling tileSource_; the returned copy is dropped.
    current();
    std::lock_guard slot(slotMutex_);
    return tileSource_;
}

// Under slotMutex_.
void MapService::setLive(LiveMapSettings live) {
    live_ = std::move(live);
    const auto& s = live_.settings;
    tileSource_ = TileSource{s.source, isMapSourceUsable(s), s.minZoom, s.maxZoom,
                             (options_.mapsFolder / s.offlinePack).string()};
    loaded_ = true;
    // Pairs with the acquire in settingsGeneration(). A reader should take the number before the
    // answers: a change in between then leaves it with an outdated number and it asks again.
    generation_.fetch_add(1, std::memory_order_release);
}

void MapService::invalidate() {
    std::lock_guard slot(slotMutex_);
    loaded_ = false;
    live_ = LiveMapSettings{};
    generation_.fetch_add(1, std::memory_order_release);
    cache_.clear();
}

void MapService::reloadOnNextUse() {
    {
        std::lock_guard slot(slotMutex_);
        loaded_ = false;
        generation_.fetch_add(1, std::memory_order_release);
    }
    // live_ keeps its old content until the next load, but the loaded_ checks stop it from being
    // handed out.
    cache_.clear();
}

std::unique_lock<std::mutex> MapService::lockForSave() { return std::unique_lock(saveMutex_); }

void MapService::install(LiveMapSettings live) {
    {
        std::lock_guard slot(slotMutex_);
        setLive(std::move(live));
    }
    cache_.clear();
}

// Both are asked for every reply the gateway sends (its security headers):
// once the settings are loaded they are read in place, not copied whole.
bool MapService::googleMapsEnabled() {
    {
        std::lock_guard slot(slotMutex_);
        // A configured key that did not resolve has an empty value, so both conditions are needed.
        if (loaded_) return live_.settings.googleApiKeyConfigured && !live_.googleApiKey.empty();
    }
    const auto live = current();
    return live.settings.googleApiKeyConfigured && !live.googleApiKey.empty();
}

std::vector<std::string> MapService::onlineTileHosts() {
    {
        std::lock_guard slot(slotMutex_);
        if (loaded_) return live_.settings.onlineHosts;
    }
    return current().settings.onlineHosts;
}

void MapService::upstreamTile(const LiveMapSettings& live, std::int32_t z, std::int32_t x, std::int32_t y,
                              std::function<void(UpstreamTile)> done) {
    auto key = upstreamTileKey(live, z, x, y);
    if (auto hit = cache_.get(key)) return done(UpstreamTile{UpstreamTile::Outcome::tile, std::move(*hit)});
    // A self-hosted server never sees the provider's key.
    std::string_view tileKey;
    if (live.settings.source == MapSourceKind::provider) tileKey = live.apiKey;
    const auto url = expandUrlTemplate(live.settings.urlTemplate, z, x, y, tileKey);
    const auto parts = splitTileUrl(url);
    if (!parts) return done(UpstreamTile{UpstreamTile::Outcome::badUrl, {}});
    auto policy = options_.outboundPolicy ? options_.outboundPolicy() : nullptr;
    // Only the origin is kept for the log lines, as the full URL may carry the provider's key.
    auto completion = [this, key = std::move(key), origin = parts->origin,
                       done = std::move(done)](UpstreamReply reply) {
        UpstreamTile result;
        if (!reply.refusal.empty()) {
            spdlog::warn("[MapService] Tile upstream '{}' refused by the outbound HTTP settings: {}", origin,
                         reply.refusal);
            result.outcome = UpstreamTile::Outcome::blocked;
        } else if (!reply.reached) {
            spdlog::warn("[MapController] Tile upstream '{}' unreachable", origin);
            result.outcome = UpstreamTile::Outcome::unreachable;
        } else if (reply.status == 200) {
            // The type is told from the body's bytes. A 200 reply with no recognised type ends as
            // notRaster and is not cached.
            const auto type = tileContentType(std::string_view(reply.body));
            if (reply.oversized || reply.body.empty() || type.empty()) {
                if (reply.oversized)
                    spdlog::warn("[MapService] Tile upstream '{}' sent a tile over the {}-byte bound; not served",
                                 origin, kMaxTileBytes);
                result.outcome = UpstreamTile::Outcome::notRaster;
            } else {
                result.outcome = UpstreamTile::Outcome::tile;
                result.tile = CachedTile{std::move(reply.body), type};
                // Has to come before `result` is moved into done(). Only tiles are cached, so a
                // failed one is fetched again on the next request. A fetch that outlasts a
                // settings change stores its tile under the old source and template.
                cache_.put(key, result.tile);
            }
        } else {
            spdlog::warn("[MapController] Tile upstream '{}' answered HTTP {}", origin, reply.status);
            // Any status besides 200 and 404 ends as refused, 204 and 500 alike.
            result.outcome = reply.status == 404 ? UpstreamTile::Outcome::notFound : UpstreamTile::Outcome::refused;
        }
        done(std::move(result));
    };
    proxy_.fetch(url, std::move(policy), std::move(completion));
}

bool MapService::beginUpload(const std::string& name) {
    std::lock_guard lock(uploadsMutex_);
    // A caller that gets false must not call endUpload(): that would release the name held by the
    // upload still running.
    return uploads_.insert(name).second;
}

void MapService::endUpload(const std::string& name) {
    std::lock_guard lock(uploadsMutex_);
    uploads_.erase(name);
}

void MapService::stop() { proxy_.stop(); }

}  // namespace arvane::maps
