#pragma once
// The plan of the one-step Hardened profile: a changed copy of the gateway
// document where every checklist row that falls short and is not blocked is
// set to its hardened value, with what changed, what was skipped and why.
// Saves nothing and touches no running service.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/SecurityChecklist.h"

namespace arvane::settings {

struct SkippedRow {
    std::string id;
    std::string reason;
};

struct HardenedProfilePlan {
    // Set when the document's shape allows no plan; nothing else is then usable.
    std::optional<std::string> error;
    nlohmann::json document;
    std::vector<std::string> applied;
    std::vector<SkippedRow> skipped;
    std::vector<std::string> changes;
    std::vector<std::string> historianConnections;
};

HardenedProfilePlan planHardenedProfile(const nlohmann::json& document, const SecurityRuntimeState& state);

}  // namespace arvane::settings
