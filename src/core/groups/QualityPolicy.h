#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/TagValue.h"

namespace arvane::core {

struct QualityAlarm {
    bool enabled = false;
    std::int32_t priority = 1;  // 0 diagnostic .. 4 critical
};

// The plausibility limits of one tag, from its `quality` object.
struct QualityPolicy {
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> maxRatePerSec;
    std::optional<std::int64_t> stuckAfterSec;
    std::optional<QualityAlarm> alarm;

    // At least one of the four checks is set.
    bool hasChecks() const noexcept { return min || max || maxRatePerSec || stuckAfterSec; }
};

// Either a policy or the refusal text, never both.
struct QualityPolicyParse {
    std::optional<QualityPolicy> policy;
    std::string error;
};

enum class PlausibilityVerdict : std::int32_t { Plausible = 0, OutOfRange = 1, TooFast = 2, Stuck = 3 };

QualityPolicyParse parseQualityPolicy(const nlohmann::json& quality);
std::optional<double> tagValueAsNumber(const TagValue& value) noexcept;
PlausibilityVerdict checkPlausibility(std::optional<double> previous, TimePoint previousTime, const TagValue& value,
                                      TimePoint time, const QualityPolicy& policy) noexcept;
bool isStuck(TimePoint lastChange, TimePoint now, const QualityPolicy& policy) noexcept;
TagQuality verdictQuality(PlausibilityVerdict verdict) noexcept;
const char* verdictReason(PlausibilityVerdict verdict) noexcept;
// "diagnostic", "low", "medium", "high", "critical"; empty outside 0..4.
const char* qualityAlarmPriorityName(std::int32_t priority) noexcept;

}  // namespace arvane::core
