/*
 * Reads the tag access setting by exact, case-sensitive comparison, so "Open", true and a document
 * that is no object all come out as restricted.
 */
#include "core/config/DefaultTagAccess.h"

#include <nlohmann/json.hpp>

namespace arvane::core {

bool defaultTagAccessOpen(const nlohmann::json& document) {
    if (!document.is_object()) return false;
    const auto it = document.find("defaultTagAccess");
    return it != document.end() && it->is_string() && it->get_ref<const std::string&>() == "open";
}

std::string defaultTagAccess(const nlohmann::json& document) {
    return defaultTagAccessOpen(document) ? "open" : "restricted";
}

}  // namespace arvane::core
