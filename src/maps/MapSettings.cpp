/*
 * Converts the map settings from and to JSON and decides whether the chosen source can be used.
 * There are two readers with the same numeric limits: parseMapSettings() stops at the first
 * problem and changes nothing, while readMapSettings() puts a default or a clamped value in place
 * of what it cannot use. The lenient reader does not check the pack name or URL template against
 * the source, so isMapSourceUsable() does that for stored settings. No state is kept between
 * calls.
 */
#include "maps/MapSettings.h"

#include "maps/MapPacks.h"
#include "maps/TileChecks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace arvane::maps {
namespace {

// Sent in place of a stored key, the same for every key, so a client learns only that one is set.
constexpr const char* kKeyMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// True for signed and unsigned integers, false for floating point, so 5.0 is turned down where 5
// is accepted.
bool isJsonInteger(const nlohmann::json& v) { return v.is_number_integer(); }

// Clamps any stored integer, including ones beyond 64 bits' signed range read as unsigned.
std::int32_t clampStored(const nlohmann::json& v, std::int32_t lo, std::int32_t hi, std::int32_t fallback)
{
    // Unsigned comes first because is_number_integer() is true for it too, and reading
    // 18446744073709551615 as signed would give -1 and clamp to `lo`. Comparing before the
    // narrowing cast makes 5000000000 with a `hi` of 24 give 24, not a truncated number. `hi` must
    // not be negative.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi) ? hi : std::max(lo, static_cast<std::int32_t>(v.get<std::uint64_t>()));
    if (!v.is_number_integer()) return fallback;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v.get<std::int64_t>(), lo, hi));
}

// `v` must already be known to be an integer, as get() throws for a string or null; the callers
// test isJsonInteger() first. `hi` must not be negative, since it is compared as unsigned.
bool inRange(const nlohmann::json& v, std::int64_t lo, std::int64_t hi)
{
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // The cast to signed is reached only when u is at most `hi`, so it cannot wrap.
        return u <= static_cast<std::uint64_t>(hi) && static_cast<std::int64_t>(u) >= lo;
    }
    const auto n = v.get<std::int64_t>();
    return n >= lo && n <= hi;
}

} // namespace

std::string mapSourceName(MapSourceKind kind)
{
    // These names are what projects store. Changing one makes readMapSettings() take existing
    // projects for source none.
    switch (kind) {
    case MapSourceKind::offline: return "offline";
    case MapSourceKind::vector: return "vector";
    case MapSourceKind::selfHosted: return "selfHosted";
    case MapSourceKind::provider: return "provider";
    default: return "none";
    }
}

std::optional<MapSourceKind> parseMapSourceName(std::string_view name)
{
    // A new kind has to be added to this list as well, or its name is never recognised. The match
    // is exact, so "Offline" gives nothing.
    for (auto kind : {MapSourceKind::none, MapSourceKind::offline, MapSourceKind::vector, MapSourceKind::selfHosted,
                      MapSourceKind::provider})
        if (name == mapSourceName(kind)) return kind;
    return std::nullopt;
}

std::string parseMapSettings(const nlohmann::json& body, MapSettings& out, const OriginNormaliser& normalise)
{
    if (!body.is_object()) return "Body must be an object";
    // Starts from the defaults, not from `out`: a field the body leaves out goes back to its
    // default. The two key flags are not read from the body and end up false in `out`, so the
    // caller has to set them.
    MapSettings next;
    if (body.contains("source")) {
        const auto& v = body["source"];
        if (!v.is_string()) return "source must be a string";
        const auto kind = parseMapSourceName(v.get<std::string>());
        if (!kind) return "source must be none, offline, vector, selfHosted or provider";
        next.source = *kind;
    }
    for (auto [key, field] : {std::pair{"offlinePack", &next.offlinePack}, std::pair{"urlTemplate", &next.urlTemplate},
                              std::pair{"attribution", &next.attribution}}) {
        if (!body.contains(key)) continue;
        const auto& v = body[key];
        if (!v.is_string()) return std::string(key) + " must be a string";
        *field = v.get<std::string>();
    }
    // Counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
    if (next.attribution.size() > 300) return "attribution is too long";
    for (auto [key, field] : {std::pair{"minZoom", &next.minZoom}, std::pair{"maxZoom", &next.maxZoom}}) {
        if (!body.contains(key)) continue;
        const auto& v = body[key];
        if (!isJsonInteger(v)) return std::string(key) + " must be an integer";
        if (!inRange(v, 0, 24)) return std::string(key) + " must be between 0 and 24";
        *field = static_cast<std::int32_t>(v.get<std::int64_t>());
    }
    // Compared after the defaults are in, so a body with minZoom 20 and no maxZoom is refused,
    // because maxZoom is then 19.
    if (next.maxZoom < next.minZoom) return "minZoom cannot exceed maxZoom";
    if (body.contains("maxPackMb")) {
        const auto& v = body["maxPackMb"];
        if (!isJsonInteger(v) || !inRange(v, 1, 8192)) return "maxPackMb must be between 1 and 8192";
        next.maxPackMb = static_cast<std::int32_t>(v.get<std::int64_t>());
    }
    if (body.contains("onlineHosts")) {
        const auto& v = body["onlineHosts"];
        if (!v.is_array()) return "onlineHosts must be an array of origins";
        // Counts the entries as sent, before duplicates are dropped: 33 copies of one origin are
        // refused.
        if (v.size() > 32) return "onlineHosts holds at most 32 origins";
        for (const auto& entry : v) {
            if (!entry.is_string()) return "onlineHosts must be an array of origins";
            const auto text = entry.get<std::string>();
            // Without a normaliser no entry can be accepted, so any non-empty list is refused.
            const auto origin = normalise ? normalise(text) : std::nullopt;
            if (!origin || origin->empty())
                return "onlineHosts entry is not a bare http(s)://host[:port] origin: " + text;
            // Compared in normalised form, so two spellings of one origin are kept once, at the
            // place of the first.
            if (std::find(next.onlineHosts.begin(), next.onlineHosts.end(), *origin) == next.onlineHosts.end())
                next.onlineHosts.push_back(*origin);
        }
    }
    // Only the field the chosen source uses is checked. With source offline, for instance, an
    // unusable urlTemplate is stored as it came.
    switch (next.source) {
    case MapSourceKind::offline:
        if (!isMbtilesFileName(next.offlinePack)) return "offlinePack must be the file name of an uploaded .mbtiles pack";
        break;
    case MapSourceKind::vector:
        if (!isPmtilesFileName(next.offlinePack)) return "offlinePack must be the file name of an uploaded .pmtiles map";
        break;
    case MapSourceKind::selfHosted:
    case MapSourceKind::provider:
        if (auto problem = validateUrlTemplate(next.urlTemplate, next.source); !problem.empty()) return problem;
        break;
    default: break;
    }
    out = std::move(next);
    return {};
}

MapSettings readMapSettings(const nlohmann::json& section, bool apiKeyConfigured, bool googleApiKeyConfigured,
                            const OriginNormaliser& normalise)
{
    MapSettings s;
    if (!section.is_object()) return s;
    const auto text = [&](const char* key) {
        const auto it = section.find(key);
        return it != section.end() && it->is_string() ? it->get<std::string>() : std::string{};
    };
    // A missing, non-string or unknown source becomes none, which isMapSourceUsable() answers with
    // false.
    s.source = parseMapSourceName(text("source")).value_or(MapSourceKind::none);
    s.offlinePack = text("offlinePack");
    s.urlTemplate = text("urlTemplate");
    s.attribution = text("attribution");
    // The contains() test is needed because operator[] on a const object must not be given a
    // missing key. The null returned instead makes clampStored() use its fallback.
    const auto value = [&](const char* key) { return section.contains(key) ? section[key] : nlohmann::json(); };
    s.minZoom = clampStored(value("minZoom"), 0, 24, 0);
    // A stored 30 becomes 24 and -3 becomes 0, while a missing value or the string "30" becomes
    // 19.
    s.maxZoom = clampStored(value("maxZoom"), 0, 24, 19);
    s.maxPackMb = clampStored(value("maxPackMb"), 1, 8192, 512);
    s.apiKeyConfigured = apiKeyConfigured;
    s.googleApiKeyConfigured = googleApiKeyConfigured;
    if (const auto it = section.find("onlineHosts"); it != section.end() && it->is_array()) {
        for (const auto& entry : *it) {
            // A bad entry is skipped by itself and the others are kept; the strict reader's limit
            // of 32 is not applied here.
            if (!entry.is_string() || !normalise) continue;
            const auto origin = normalise(entry.get<std::string>());
            if (!origin || origin->empty()) continue;
            if (std::find(s.onlineHosts.begin(), s.onlineHosts.end(), *origin) == s.onlineHosts.end())
                s.onlineHosts.push_back(*origin);
        }
    }
    return s;
}

nlohmann::json serializeMapSettings(const MapSettings& s)
{
    // parseMapSettings() ignores the two key fields, so a client that sends this object back does
    // not store the mask through it.
    return nlohmann::json{
        {"source", mapSourceName(s.source)},
        {"offlinePack", s.offlinePack},
        {"urlTemplate", s.urlTemplate},
        {"attribution", s.attribution},
        {"minZoom", s.minZoom},
        {"maxZoom", s.maxZoom},
        {"maxPackMb", s.maxPackMb},
        {"apiKey", s.apiKeyConfigured ? kKeyMask : ""},
        {"googleApiKey", s.googleApiKeyConfigured ? kKeyMask : ""},
        {"onlineHosts", s.onlineHosts},
    };
}

bool isMapSourceUsable(const MapSettings& s)
{
    switch (s.source) {
    case MapSourceKind::offline: return isMbtilesFileName(s.offlinePack);
    case MapSourceKind::vector: return isPmtilesFileName(s.offlinePack);
    case MapSourceKind::selfHosted: return validateUrlTemplate(s.urlTemplate, MapSourceKind::selfHosted).empty();
    case MapSourceKind::provider:
        // Goes by the flag, not the key's value: a key that is configured but did not resolve
        // still counts here.
        return s.apiKeyConfigured && validateUrlTemplate(s.urlTemplate, MapSourceKind::provider).empty();
    default: return false;
    }
}

std::string displayAttribution(std::string_view attribution, MapSourceKind source)
{
    if (source != MapSourceKind::vector) return std::string(attribution);
    std::string lowered(attribution);
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which UTF-8 bytes can be where char is signed.
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The search runs on the lowered copy, but the text is returned as written, and the credit is
    // not added twice.
    if (lowered.find("openstreetmap") != std::string::npos) return std::string(attribution);
    const std::string credit = "\xC2\xA9 OpenStreetMap contributors";
    // "City survey" comes out as the credit, then " | ", then "City survey"; an empty attribution
    // gives the credit without a separator.
    return attribution.empty() ? credit : credit + " | " + std::string(attribution);
}

} // namespace arvane::maps
