/*
 * Checks two history settings of a JSON entry, the interval reader using the validator so that
 * both agree on what is valid.
 */
#include "core/groups/HistoryHeartbeat.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace arvane::core {

using nlohmann::json;

namespace {
constexpr double kMaxIntervalSec = 604800;  // 7 days
}

bool hasNonBooleanHistoryEnabled(const json& entry) {
    if (!entry.is_object()) return false;
    const auto it = entry.find("historyEnabled");
    return it != entry.end() && !it->is_null() && !it->is_boolean();
}

std::string validateHistoryMaxInterval(const json& value) {
    if (value.is_null()) return {};
    if (!value.is_number()) return "historyMaxIntervalSec must be a number of seconds";
    const double seconds = value.get<double>();
    // The negated comparison refuses NaN as well.
    if (!(seconds >= 0)) return "historyMaxIntervalSec must not be negative (0 turns it off)";
    if (seconds > kMaxIntervalSec) return "historyMaxIntervalSec must be at most 604800 (7 days)";
    // 60.0 passes, while 1.5 is refused rather than cut to 1.
    if (std::trunc(seconds) != seconds) return "historyMaxIntervalSec must be a whole number of seconds";
    return {};
}

std::int64_t historyMaxIntervalSecOf(const json& entry) {
    if (!entry.is_object()) return 0;
    const auto it = entry.find("historyMaxIntervalSec");
    // The validator accepts null, so null is tested separately before the read as a number. The
    // accepted range also keeps the integer cast below from overflowing.
    if (it == entry.end() || it->is_null() || !validateHistoryMaxInterval(*it).empty()) return 0;
    return static_cast<std::int64_t>(it->get<double>());
}

}  // namespace arvane::core
