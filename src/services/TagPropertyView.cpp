#include "services/TagPropertyView.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "core/tags/TagPropertySchema.h"

namespace arvane::services {

namespace {

const char* priorityName(std::int32_t p) {
    switch (p) {
        case 0: return "diagnostic";
        case 2: return "medium";
        case 3: return "high";
        case 4: return "critical";
        default: return "low";
    }
}

}  // namespace

bool isPassedOnTagProperty(std::string_view name) {
    const auto* def = core::findTagProperty(name);
    return def == nullptr || def->write != core::TagWritePolicy::KordoConfig;
}

core::PropertyList visibleTagProperties(const core::PropertyList& properties, bool includeConfigOnly) {
    core::PropertyList out;
    out.reserve(properties.size());
    const auto& schema = core::tagPropertySchema();
    // The schema entry each input resolves to, looked up once.
    std::vector<const core::TagPropertyDef*> defs;
    defs.reserve(properties.size());
    for (const auto& p : properties) defs.push_back(core::findTagProperty(p.first));

    for (const auto& def : schema) {
        for (std::size_t i = 0; i < properties.size(); ++i) {
            if (defs[i] != &def) continue;
            if (!def.live && (includeConfigOnly || def.write != core::TagWritePolicy::KordoConfig))
                out.emplace_back(def.name, properties[i].second);
            break;  // later inputs naming the same property are dropped
        }
    }
    for (std::size_t i = 0; i < properties.size(); ++i)
        if (defs[i] == nullptr) out.push_back(properties[i]);
    return out;
}

core::PropertyList visibleTagProperties(core::PropertyList&& properties, bool includeConfigOnly) {
    constexpr std::size_t kInPlace = 64;
    const std::size_t n = properties.size();
    if (n > kInPlace)
        return visibleTagProperties(static_cast<const core::PropertyList&>(properties), includeConfigOnly);
    const auto& schema = core::tagPropertySchema();
    // Each entry kept is ranked by its place in the schema, a custom one after
    // all of them in the order given; the first input naming a schema
    // property decides for it, later ones are dropped.
    std::array<std::size_t, kInPlace> rank{};
    std::array<std::size_t, kInPlace> seen{};
    std::size_t seenCount = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t key = schema.size() + i;
        if (const auto* def = core::findTagProperty(properties[i].first)) {
            const auto at = static_cast<std::size_t>(def - schema.data());
            if (std::find(seen.begin(), seen.begin() + seenCount, at) != seen.begin() + seenCount) continue;
            seen[seenCount++] = at;
            if (def->live || (!includeConfigOnly && def->write == core::TagWritePolicy::KordoConfig)) continue;
            key = at;
            properties[i].first = def->name;
        }
        if (kept != i) properties[kept] = std::move(properties[i]);
        rank[kept++] = key;
    }
    properties.erase(properties.begin() + static_cast<std::ptrdiff_t>(kept), properties.end());
    // A few entries: an insertion sort, in place and stable.
    for (std::size_t i = 1; i < kept; ++i) {
        const std::size_t key = rank[i];
        std::size_t j = i;
        if (rank[j - 1] <= key) continue;
        auto entry = std::move(properties[i]);
        for (; j > 0 && rank[j - 1] > key; --j) {
            properties[j] = std::move(properties[j - 1]);
            rank[j] = rank[j - 1];
        }
        properties[j] = std::move(entry);
        rank[j] = key;
    }
    return std::move(properties);
}

std::optional<core::PropertyList> visibleTagPropertiesOrNone(const core::PropertyList& properties,
                                                             bool includeConfigOnly) {
    auto visible = visibleTagProperties(properties, includeConfigOnly);
    if (!visible.empty() || includeConfigOnly) return visible;
    for (const auto& p : properties) {
        const auto* def = core::findTagProperty(p.first);
        if (def != nullptr && !def->live && def->write == core::TagWritePolicy::KordoConfig) return std::nullopt;
    }
    return visible;
}

void writeAlarmLimitSummary(nlohmann::json& summary, std::string_view name, const AlarmLimitSlot& limit) {
    const bool threshold = !limit.mode || *limit.mode == 0 || *limit.mode == 1;
    if (!limit.enabled || !threshold) return;
    summary[std::string(name)] = {{"setpoint", limit.setpoint}, {"priority", priorityName(limit.priority)}};
}

std::optional<std::string> alarmLimitsSummaryText(const TagAlarmLimits& limits) {
    static constexpr const char* kNames[] = {"hiHi", "hi", "lo", "loLo"};
    nlohmann::json summary = nlohmann::json::object();
    for (std::size_t i = 0; i < limits.size(); ++i) writeAlarmLimitSummary(summary, kNames[i], limits[i]);
    if (summary.empty()) return std::nullopt;
    return summary.dump();
}

}  // namespace arvane::services
