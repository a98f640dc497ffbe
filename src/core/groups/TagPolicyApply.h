#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/groups/QualityPolicy.h"
#include "core/tags/TagSample.h"

namespace arvane::core {

class TagManager;
class TagGroupManager;
class TagQualityMonitor;

// What one application collects while it walks the document. The write-rate
// limits and safe states are installed as whole tables once the walk is done.
struct TagPolicyContext {
    TagManager& tagManager;
    std::vector<std::string> historyConnections;
    std::unordered_map<std::string, QualityPolicy> qualityPolicies;
    std::unordered_map<std::string, double> writeRateLimits;
    std::unordered_map<std::string, TagSample> safeStates;
};

// Installs the per-tag policies of a whole gateway document in the running
// services without a restart. Applications run one at a time.
void applyTagPolicies(const nlohmann::json& document, TagManager& tagManager, TagGroupManager* groups = nullptr,
                      TagQualityMonitor* monitor = nullptr);
void applyProviderTagPolicies(const nlohmann::json& providers, TagPolicyContext& context);
void applyTagEntryPolicies(const nlohmann::json& entry, const std::string& providerName,
                           const std::string& defaultHistoryConnection, const std::string& path,
                           TagPolicyContext& context);

}  // namespace arvane::core
