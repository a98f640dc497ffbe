/*
 * Turns a JSON quality object into a QualityPolicy and judges tag values against it. Parsing ends
 * at the first refused field, and rules that span several fields run after the loop.
 * checkPlausibility covers range and rate, while isStuck separately tests the time since the last
 * change; verdictQuality and verdictReason translate a verdict for its users. No state is kept
 * between calls, so the caller supplies the earlier value and the times, which count nanoseconds.
 */
#include "core/groups/QualityPolicy.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>

namespace arvane::core {

using nlohmann::json;

namespace {

// The position is the stored priority, so "medium" is 2 and reordering would change what stored
// numbers mean. The literal 5 in readAlarm and qualityAlarmPriorityName must follow the length of
// this list.
constexpr const char* kPriorityNames[] = {"diagnostic", "low", "medium", "high", "critical"};
// The largest stuck limit whose nanosecond count fits a signed 64-bit integer.
constexpr double kMaxStuckSeconds = 9'223'372'036.0;

QualityPolicyParse refuse(std::string text) { return QualityPolicyParse{std::nullopt, std::move(text)}; }

// Empty text when the alarm object is usable.
std::string readAlarm(const json& value, QualityAlarm& alarm) {
    // A refusal may leave the alarm partly filled; parseQualityPolicy then drops it.
    if (!value.is_object()) return "alarm must be an object";
    for (const auto& [key, member] : value.items()) {
        if (key == "enabled") {
            if (!member.is_boolean()) return "alarm.enabled must be true or false";
            alarm.enabled = member.get<bool>();
        } else if (key == "priority") {
            bool found = false;
            if (member.is_string()) {
                const auto& text = member.get_ref<const std::string&>();
                for (std::int32_t i = 0; i < 5; ++i) {
                    if (text == kPriorityNames[i]) {
                        alarm.priority = i;
                        found = true;
                    }
                }
            }
            // Reached for non-strings and unknown names alike. The comparison is exact, so "High"
            // is refused.
            if (!found) return "alarm.priority must be one of diagnostic, low, medium, high, critical";
        } else {
            return "unknown quality.alarm field '" + key + "'";
        }
    }
    return {};
}

}  // namespace

QualityPolicyParse parseQualityPolicy(const json& quality) {
    if (!quality.is_object()) return refuse("quality must be an object");
    QualityPolicy policy;
    // Document objects keep their keys sorted, so the first bad key in sort order decides.
    for (const auto& [key, value] : quality.items()) {
        if (key == "min" || key == "max") {
            if (!value.is_number()) return refuse(key + " must be a number");
            (key == "min" ? policy.min : policy.max) = value.get<double>();
        } else if (key == "maxRatePerSec") {
            if (!value.is_number()) return refuse("maxRatePerSec must be a number");
            const double rate = value.get<double>();
            // Written as a negation so that NaN is refused too.
            if (!(rate > 0)) return refuse("maxRatePerSec must be greater than 0");
            policy.maxRatePerSec = rate;
        } else if (key == "stuckAfterSec") {
            if (!value.is_number()) return refuse("stuckAfterSec must be a number");
            const double seconds = value.get<double>();
            if (!(seconds > 0)) return refuse("stuckAfterSec must be greater than 0");
            // The check counts whole seconds: a fraction below one would watch nothing.
            if (seconds < 1) return refuse("stuckAfterSec must be at least 1 second");
            // Keeps the multiplication in isStuck within 64 bits: 9223372036 seconds still fit as
            // nanoseconds, one more would not.
            if (seconds > kMaxStuckSeconds) return refuse("stuckAfterSec is too large");
            // The fraction is dropped, so 2.9 becomes 2.
            policy.stuckAfterSec = static_cast<std::int64_t>(std::trunc(seconds));
        } else if (key == "alarm") {
            QualityAlarm alarm;
            if (auto error = readAlarm(value, alarm); !error.empty()) return refuse(std::move(error));
            policy.alarm = alarm;
        } else {
            return refuse("unknown quality field '" + key + "'");
        }
    }
    // This waits for the loop to end because "max" is read before "min". Equal bounds are allowed
    // and admit a single value.
    if (policy.min && policy.max && *policy.min > *policy.max) {
        return refuse("quality.min must not be greater than quality.max");
    }
    // A disabled alarm is accepted without any check.
    if (policy.alarm && policy.alarm->enabled && !policy.hasChecks()) {
        return refuse("quality.alarm needs at least one check (min, max, maxRatePerSec or stuckAfterSec) to raise it");
    }
    return QualityPolicyParse{policy, {}};
}

std::optional<double> tagValueAsNumber(const TagValue& value) noexcept {
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            // Booleans and strings have no numeric reading; every other alternative must convert
            // to double.
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
                return std::nullopt;
            } else {
                return static_cast<double>(v);
            }
        },
        value);
}

PlausibilityVerdict checkPlausibility(std::optional<double> previous, TimePoint previousTime, const TagValue& value,
                                      TimePoint time, const QualityPolicy& policy) noexcept {
    const auto number = tagValueAsNumber(value);
    // Values without a number pass, whatever the policy says.
    if (!number) return PlausibilityVerdict::Plausible;
    // NaN compares false with both bounds and would otherwise slip through as plausible.
    if (std::isnan(*number)) return PlausibilityVerdict::OutOfRange;
    if (policy.min && *number < *policy.min) return PlausibilityVerdict::OutOfRange;
    if (policy.max && *number > *policy.max) return PlausibilityVerdict::OutOfRange;
    // The rate needs an earlier value and time that moved forward, which also rules out division
    // by zero. The range was tested first, so a value failing both is reported as OutOfRange.
    if (policy.maxRatePerSec && previous && time - previousTime > 0) {
        const double seconds = static_cast<double>(time - previousTime) / 1'000'000'000.0;
        // From 10 to 16 in two seconds gives 3 per second: TooFast for a limit of 2.5, plausible
        // for a limit of 3.
        const double rate = std::fabs(*number - *previous) / seconds;
        return rate > *policy.maxRatePerSec ? PlausibilityVerdict::TooFast : PlausibilityVerdict::Plausible;
    }
    return PlausibilityVerdict::Plausible;
}

bool isStuck(TimePoint lastChange, TimePoint now, const QualityPolicy& policy) noexcept {
    if (!policy.stuckAfterSec || now <= lastChange) return false;
    // The limit itself already counts as stuck: with 5 seconds, a difference of 5'000'000'000
    // returns true.
    return now - lastChange >= *policy.stuckAfterSec * 1'000'000'000;
}

TagQuality verdictQuality(PlausibilityVerdict verdict) noexcept {
    switch (verdict) {
        case PlausibilityVerdict::OutOfRange:
            return TagQuality::Bad;
        case PlausibilityVerdict::TooFast:
        case PlausibilityVerdict::Stuck:
            return TagQuality::Uncertain;
        default:
            return TagQuality::Good;
    }
}

const char* verdictReason(PlausibilityVerdict verdict) noexcept {
    switch (verdict) {
        case PlausibilityVerdict::OutOfRange:
            return "value outside its plausible range";
        case PlausibilityVerdict::TooFast:
            return "value moved faster than its rate limit";
        case PlausibilityVerdict::Stuck:
            return "value unchanged past its stuck limit";
        default:
            return "plausible";
    }
}

const char* qualityAlarmPriorityName(std::int32_t priority) noexcept {
    // Numbers outside 0 to 4 give an empty string instead of reading past the array.
    return priority >= 0 && priority < 5 ? kPriorityNames[priority] : "";
}

}  // namespace arvane::core
