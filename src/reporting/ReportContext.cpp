/*
 * Keeps the values of one render in maps keyed by text, plus a stack of group row ranges. Setters
 * go through one insert-or-replace helper, so the last value set for a key wins. Lookups leave the
 * maps unchanged and answer a missing key with JSON null, an empty optional or the shared empty
 * row list.
 */
#include "reporting/ReportContext.h"

namespace arvane::reporting {

namespace {

// The transparent hash lets find take the string_view directly, so a std::string key is built only
// for a new entry.
template <typename Map, typename V>
void upsert(Map& map, std::string_view key, V&& value) {
    if (auto it = map.find(key); it != map.end()) {
        it->second = std::forward<V>(value);
    } else {
        map.emplace(std::string(key), std::forward<V>(value));
    }
}

}  // namespace

void ReportContext::setParameter(std::string_view name, nlohmann::json value) {
    upsert(parameters_, name, std::move(value));
}
bool ReportContext::hasParameter(std::string_view name) const { return parameters_.find(name) != parameters_.end(); }
// Null comes back both for a missing name and for a stored null; hasParameter tells them apart.
nlohmann::json ReportContext::findValue(std::string_view name) const {
    const auto it = parameters_.find(name);
    return it == parameters_.end() ? nlohmann::json() : it->second;
}

void ReportContext::setTagValue(std::string_view tagPath, nlohmann::json value) {
    upsert(tagValues_, tagPath, std::move(value));
}
bool ReportContext::hasTagValue(std::string_view tagPath) const { return tagValues_.find(tagPath) != tagValues_.end(); }
nlohmann::json ReportContext::tagValue(std::string_view tagPath) const {
    const auto it = tagValues_.find(tagPath);
    return it == tagValues_.end() ? nlohmann::json() : it->second;
}

void ReportContext::setDataset(std::string_view name, ReportRows rows) { upsert(datasets_, name, std::move(rows)); }
bool ReportContext::hasDataset(std::string_view name) const { return datasets_.find(name) != datasets_.end(); }
// Adding other datasets leaves this reference valid, but setting the same name again replaces the
// rows, so pointers to single rows must not be kept across that.
const ReportRows& ReportContext::dataset(std::string_view name) const {
    const auto it = datasets_.find(name);
    return it == datasets_.end() ? emptyDataset() : it->second;
}
const ReportRows& ReportContext::emptyDataset() {
    static const ReportRows empty;
    return empty;
}

// Setting a dataset does not drop cached figures, so its rows belong in place before aggregates
// over them are cached.
void ReportContext::cacheAggregate(std::string_view key, double value) { upsert(aggregateValues_, key, value); }
std::optional<double> ReportContext::cachedAggregate(std::string_view key) const {
    const auto it = aggregateValues_.find(key);
    if (it == aggregateValues_.end()) return std::nullopt;
    return it->second;
}
void ReportContext::cacheAggregateText(std::string_view key, std::string text) {
    upsert(aggregateTexts_, key, std::move(text));
}
std::optional<std::string> ReportContext::cachedAggregateText(std::string_view key) const {
    const auto it = aggregateTexts_.find(key);
    if (it == aggregateTexts_.end()) return std::nullopt;
    return it->second;
}

void ReportContext::pushGroupScope(std::string dataSource, std::uint64_t beginRow, std::uint64_t endRow) {
    groupScopes_.push_back(GroupScope{std::move(dataSource), beginRow, endRow});
}
// The check makes a surplus pop harmless, as pop_back on an empty vector is undefined.
void ReportContext::popGroupScope() {
    if (!groupScopes_.empty()) groupScopes_.pop_back();
}
// Searches from the newest scope back: with rows 0 to 10 pushed, then 3 to 6 for the same source,
// it gives (3, 6), and (0, 10) after a pop.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ReportContext::findGroupScope(std::string_view dataSource) const {
    for (auto it = groupScopes_.rbegin(); it != groupScopes_.rend(); ++it) {
        if (it->dataSource == dataSource) return std::make_pair(it->beginRow, it->endRow);
    }
    return std::nullopt;
}

}  // namespace arvane::reporting
