/*
 * Reads JSON values by section or key without throwing on their shape: missing or wrongly typed
 * members are skipped or replaced by the caller's fallback.
 */
#include "api/config/DocumentLookups.h"

#include <nlohmann/json.hpp>

namespace arvane::api {

using nlohmann::json;

std::unordered_set<std::string> namesIn(const json& document, const char* section) {
    std::unordered_set<std::string> names;
    const auto it = document.find(section);
    if (it == document.end() || !it->is_array()) return names;
    // For [{"name":"A"},{"name":5},"B"] the result holds only A.
    for (const auto& e : *it)
        if (e.is_object() && e.contains("name") && e.at("name").is_string()) names.insert(e.at("name").get<std::string>());
    return names;
}

std::string textOf(const json& entry, const char* key, const char* fallback) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace arvane::api
