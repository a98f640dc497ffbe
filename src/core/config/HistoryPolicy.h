#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace arvane::core {

// The history settings of the configuration, as the tag loader and the history
// index read them.
std::vector<std::string> configuredHistoryConnections(const nlohmann::json& document);
bool hasHistoryEnabledKey(const nlohmann::json& tagEntry);
std::optional<bool> isHistoryEnabled(const nlohmann::json& tagEntry);

struct HistoryPolicyResult {
    bool ok = true;
    std::string connection;  // empty: not historized
    std::string error;
};

HistoryPolicyResult validateHistoryPolicy(std::optional<bool> historyEnabled,
                                          const std::string& historyConnection,
                                          const std::string& defaultHistoryConnection,
                                          const std::vector<std::string>& configuredConnections);

}  // namespace arvane::core
