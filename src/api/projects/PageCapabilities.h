#pragma once
// Which capabilities the pages that show a screen require, so a script of
// that screen runs only for a caller a page would let see it. Works on the
// project's JSON alone.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::api {

// For a project (inheritance already applied) and a screen named by its name
// or route: nothing when the screen is unrestricted (no pages, no page shows
// it, or one page that shows it has no `security`); otherwise the
// capabilities of the pages that show it, each once, in page order. An entry
// may be empty or name no capability; nobody holds such an entry.
std::optional<std::vector<std::string>> pageCapabilitiesForScreen(const nlohmann::json& project,
                                                                  std::string_view screenReference);

// Appends every text member named viewName, view or primaryView found in
// `value` at any depth (depth-first, object members in key order).
void collectViewReferences(const nlohmann::json& value, std::vector<std::string>& references);

}  // namespace arvane::api
