#include "services/TagPropertyView.h"

#include <nlohmann/json.hpp>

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
