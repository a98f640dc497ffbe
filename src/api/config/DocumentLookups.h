#pragma once
// Small reads of the gateway document shared by the tag routes.

#include <string>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

namespace arvane::api {

// The text names of a section's objects ("deviceConnections", "tagGroups").
std::unordered_set<std::string> namesIn(const nlohmann::json& document, const char* section);
// A text member, `fallback` when it is missing or not text.
std::string textOf(const nlohmann::json& entry, const char* key, const char* fallback = "");

}  // namespace arvane::api
