/*
 * Turns a tag's raw property list into the list a client is shown, and a tag's four alarm limits
 * into a short JSON summary. Both list overloads end in the one that takes its input to keep: it
 * filters in place, then sorts by schema position. The variant that may return nothing builds on
 * that result to tell a tag without properties from one whose properties are withheld. No state is
 * kept between calls; the schema is the sole outside input.
 */
#include "services/TagPropertyView.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "core/tags/TagPropertySchema.h"

namespace arvane::services {

namespace {

// Priority 1 and any number outside 0 to 4 both come out as "low".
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

// A name the schema does not know counts as custom and passes. The live flag is not looked at
// here, though the list below leaves live properties out.
bool isPassedOnTagProperty(std::string_view name) {
    const auto* def = core::findTagProperty(name);
    return def == nullptr || def->write != core::TagWritePolicy::KordoConfig;
}

core::PropertyList visibleTagProperties(const core::PropertyList& properties, bool includeConfigOnly) {
    return visibleTagProperties(core::PropertyList(properties), includeConfigOnly);
}

core::PropertyList visibleTagProperties(core::PropertyList&& properties, bool includeConfigOnly) {
    const auto& schema = core::tagPropertySchema();
    const std::size_t n = properties.size();
    // Each entry kept is ranked by its place in the schema, a custom one after
    // all of them in the order given; the first input naming a schema
    // property decides for it, later ones are dropped. A tag's usual few
    // entries are ranked on the stack.
    constexpr std::size_t kOnStack = 64;
    std::array<std::size_t, kOnStack> rankFew{};
    std::array<std::size_t, kOnStack> seenFew{};
    std::vector<std::size_t> rankMany;
    std::vector<std::size_t> seenMany;
    // Sized by the input count, the upper bound for both arrays, so they never grow and the raw
    // pointers taken below stay valid.
    if (n > kOnStack) {
        rankMany.resize(n);
        seenMany.resize(n);
    }
    std::size_t* const rank = n > kOnStack ? rankMany.data() : rankFew.data();
    std::size_t* const seen = n > kOnStack ? seenMany.data() : seenFew.data();
    std::size_t seenCount = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // With a schema of 40 entries, a custom property at input 2 ranks 42, past the last schema
        // rank of 39. Custom names are not checked for duplicates.
        std::size_t key = schema.size() + i;
        if (const auto* def = core::findTagProperty(properties[i].first)) {
            // The subtraction needs findTagProperty to return a pointer into this same schema
            // array.
            const auto at = static_cast<std::size_t>(def - schema.data());
            if (std::find(seen, seen + seenCount, at) != seen + seenCount) continue;
            seen[seenCount++] = at;
            if (def->live || (!includeConfigOnly && def->write == core::TagWritePolicy::KordoConfig)) continue;
            key = at;
            properties[i].first = def->name;
        }
        // kept never runs ahead of i, so the move cannot overwrite an entry still to be looked at;
        // the test avoids moving an entry onto itself.
        if (kept != i) properties[kept] = std::move(properties[i]);
        rank[kept++] = key;
    }
    properties.erase(properties.begin() + static_cast<std::ptrdiff_t>(kept), properties.end());
    // Decided by what was kept, not by n: 100 inputs of which 10 stay use the insertion sort
    // below, with their ranks in the heap array.
    if (kept > kOnStack) {
        std::vector<std::size_t> order(kept);
        for (std::size_t i = 0; i < kept; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [rank](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
        core::PropertyList sorted;
        sorted.reserve(kept);
        for (const std::size_t i : order) sorted.push_back(std::move(properties[i]));
        return sorted;
    }
    // A few entries: an insertion sort, in place and stable.
    for (std::size_t i = 1; i < kept; ++i) {
        const std::size_t key = rank[i];
        std::size_t j = i;
        // Ranks 5, 2, 41: the 2 shifts the 5 right and lands first, then 41 is already in place
        // and is skipped here without a move.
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
    // A tag with no properties gives an empty list, while one holding nothing but CanRead gives
    // nullopt to a caller without includeConfigOnly.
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
    // Same order as the slots of TagAlarmLimits, because the loop pairs names and limits by index.
    static constexpr const char* kNames[] = {"hiHi", "hi", "lo", "loLo"};
    nlohmann::json summary = nlohmann::json::object();
    for (std::size_t i = 0; i < limits.size(); ++i) writeAlarmLimitSummary(summary, kNames[i], limits[i]);
    if (summary.empty()) return std::nullopt;
    return summary.dump();
}

}  // namespace arvane::services
