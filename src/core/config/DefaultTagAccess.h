#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace arvane::core {

// The gateway document's "defaultTagAccess", as every reader takes it: only
// the text "open" opens tags to anonymous clients; absent, misspelt or of
// another type, it is "restricted". The runtime policy, the settings routes
// and the security checklist all read it here, so they never disagree.
std::string defaultTagAccess(const nlohmann::json& document);
bool defaultTagAccessOpen(const nlohmann::json& document);

}  // namespace arvane::core
