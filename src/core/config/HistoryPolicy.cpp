/*
 * Reads the history settings leniently and decides which connection a tag's history goes to. Wrong
 * types count as absent instead of throwing, and validateHistoryPolicy combines the values into a
 * connection, no history, or an error text.
 */
#include "core/config/HistoryPolicy.h"

#include <nlohmann/json.hpp>

namespace arvane::core {

using nlohmann::json;

std::vector<std::string> configuredHistoryConnections(const json& doc) {
    if (!doc.is_object()) return {};
    const auto historian = doc.find("historian");
    if (historian != doc.end() && historian->is_object()) {
        const auto conns = historian->find("connections");
        // A missing or empty list means the single connection "default". A list that has entries
        // but no usable name gives an empty result instead.
        if (conns != historian->end() && conns->is_array() && !conns->empty()) {
            std::vector<std::string> names;
            for (const auto& c : *conns) {
                if (!c.is_object()) continue;
                std::string name = c.value("name", std::string());
                if (!name.empty()) names.push_back(std::move(name));
            }
            return names;
        }
    }
    return {"default"};
}

// True only for a value that is neither null nor boolean, such as 1 or "yes"; isHistoryEnabled
// gives nothing for the same value.
bool hasHistoryEnabledKey(const json& entry) {
    if (!entry.is_object()) return false;
    const auto it = entry.find("historyEnabled");
    return it != entry.end() && !it->is_null() && !it->is_boolean();
}

std::optional<bool> isHistoryEnabled(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find("historyEnabled");
    if (it == entry.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// The tag's own connection wins over the provider's default. With history switched on and both
// empty, a single configured connection is taken; with none or several, such as "a" and "b", the
// choice is refused.
HistoryPolicyResult validateHistoryPolicy(std::optional<bool> enabled, const std::string& connection,
                                          const std::string& providerDefault,
                                          const std::vector<std::string>& configured) {
    HistoryPolicyResult r;
    if (enabled && !*enabled) return r;
    const std::string candidate = connection.empty() ? providerDefault : connection;
    // When the setting is absent, an empty candidate is a valid answer and means no history.
    if (!enabled || !candidate.empty()) {
        r.connection = candidate;
        return r;
    }
    if (configured.size() == 1) {
        r.connection = configured.front();
        return r;
    }
    r.ok = false;
    r.error = "historyEnabled requires historyConnection; configured connections: [";
    for (std::size_t i = 0; i < configured.size(); ++i) {
        if (i != 0) r.error += ", ";
        r.error += configured[i];
    }
    r.error += "]";
    return r;
}

}  // namespace arvane::core
