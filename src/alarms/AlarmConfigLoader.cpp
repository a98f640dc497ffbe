/*
 * Turns the gateway document into a table of alarm limits keyed by composed tag path. A first pass
 * only counts provider entries, which separates a document without providers from one whose
 * providers hold no alarms. The second pass reads each tag's limits into a local result, so an
 * exception discards everything gathered so far. Top-level providers are read before those of the
 * projects, and that order decides which duplicate wins.
 */
#include "alarms/AlarmConfigLoader.h"

#include <cmath>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/tags/TagPath.h"

namespace arvane::alarms {

namespace {

using json = nlohmann::json;

std::string providerName(const json& entry) { return core::upperAscii(entry.value("name", std::string("DEFAULT"))); }

// Entries count even without tags or alarms, so a document with one bare provider yields an empty
// table and not an empty optional.
std::size_t countProviderEntries(const json& providers) {
    if (!providers.is_array()) return 0;
    std::size_t n = 0;
    for (const auto& entry : providers) {
        if (!entry.is_object()) continue;
        (void)providerName(entry);  // a wrongly typed name fails here already
        ++n;
    }
    return n;
}

// The fallback applies only to an absent key. A null or a string under the key throws, with the
// key named in the message.
double readNumber(const json& limit, const char* key, double fallback) {
    const auto it = limit.find(key);
    if (it == limit.end()) return fallback;
    if (!it->is_number()) throw json::type_error::create(302, std::string(key) + " must be a number", &*it);
    return it->get<double>();
}

std::int64_t readMillis(const json& limit, const char* key) {
    const auto it = limit.find(key);
    if (it == limit.end()) return 0;
    if (!it->is_number()) throw json::type_error::create(302, std::string(key) + " must be a number", &*it);
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // Fractions are cut toward zero, so 1500.9 becomes 1500.
    const double v = std::trunc(it->get<double>());
    // The bound lies just under the signed 64-bit maximum, which keeps the cast below defined. The
    // negated comparison also catches NaN.
    if (!(std::fabs(v) < 9.2e18)) throw json::type_error::create(302, std::string(key) + " is out of range", &*it);
    return static_cast<std::int64_t>(v);
}

// A missing limit, or an "alarms" value that is not an object, gives a default slot, while a limit
// of the wrong type throws.
AlarmLimitConfig readLimit(const json& alarms, const char* limitKey, const std::string& tagPath) {
    AlarmLimitConfig slot;
    if (!alarms.is_object()) return slot;
    const auto it = alarms.find(limitKey);
    if (it == alarms.end()) return slot;
    const json& limit = *it;
    if (!limit.is_object()) throw json::type_error::create(302, std::string("alarm limit ") + limitKey + " must be an object", &limit);
    if (const auto e = limit.find("enabled"); e != limit.end()) slot.enabled = e->get<bool>();
    slot.setpoint = readNumber(limit, "setpoint", 0.0);
    slot.deadband = readNumber(limit, "deadband", 0.0);
    if (const auto p = limit.find("priority"); p != limit.end()) slot.priority = alarmPriorityFromName(p->get<std::string>());
    if (const auto m = limit.find("message"); m != limit.end()) slot.message = m->get<std::string>();
    if (const auto p = limit.find("pipelineId"); p != limit.end()) slot.pipelineId = p->get<std::string>();
    slot.activeDelayMs = readMillis(limit, "activeDelayMs");
    slot.clearDelayMs = readMillis(limit, "clearDelayMs");
    if (const auto m = limit.find("mode"); m != limit.end()) {
        const std::string text = m->get<std::string>();
        slot.mode = parseAlarmMode(text);
        // An empty mode text passes without a warning; only a non-empty text that yields no mode
        // is reported.
        if (!text.empty() && !slot.mode) {
            spdlog::warn("[AlarmManager] '{}' limit '{}': unrecognized mode '{}' — falling back to the key-based default.",
                         tagPath, limitKey, text);
        }
    }
    return slot;
}

void readProviders(const json& providers, AlarmConfigRead& out) {
    if (!providers.is_array()) return;
    for (const auto& entry : providers) {
        if (!entry.is_object()) continue;
        const std::string provider = providerName(entry);
        const auto tags = entry.find("tags");
        if (tags == entry.end() || !tags->is_array()) continue;
        for (const auto& tag : *tags) {
            if (!tag.is_object()) continue;
            const std::string path = tag.value("path", std::string());
            const auto alarms = tag.find("alarms");
            if (alarms == tag.end() || path.empty()) continue;
            const std::string key = core::composeTagPath(provider, path);
            TagAlarmConfig config;
            // Slot i belongs to kLimitKeys[i], and the evaluation code relies on that pairing.
            // Duplicates are parsed too, so a wrongly typed one still throws.
            for (std::size_t i = 0; i < kLimitKeys.size(); ++i) config.limits[i] = readLimit(*alarms, kLimitKeys[i], key);
            // The first entry for a path wins. Two entries for the same path leave one table row
            // but raise the loaded count by 2.
            out.table.try_emplace(key, std::move(config));
            ++out.loaded;
        }
    }
}

}  // namespace

std::optional<AlarmConfigRead> readAlarmConfigs(const json& document) {
    if (!document.is_object()) return std::nullopt;
    const auto providers = document.find("providers");
    const auto projects = document.find("projects");
    std::size_t entries = providers != document.end() ? countProviderEntries(*providers) : 0;
    if (projects != document.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            if (const auto p = project.find("providers"); p != project.end()) entries += countProviderEntries(*p);
        }
    }
    // Without this exit the caller would get an empty table and could not tell it from a document
    // whose alarms were all removed.
    if (entries == 0) return std::nullopt;
    AlarmConfigRead out;
    if (providers != document.end()) readProviders(*providers, out);
    if (projects != document.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            if (const auto p = project.find("providers"); p != project.end()) readProviders(*p, out);
        }
    }
    return out;
}

}  // namespace arvane::alarms
