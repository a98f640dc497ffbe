/*
 * Primes the alarm evaluator with a snapshot of the tags, passing on the finite numeric values of
 * those that have an alarm and have evaluation enabled, and returns how many it passed on.
 */
#include "app/features/alarms/AlarmsWiring.h"

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/tags/IAlarmEvaluator.h"
#include "core/tags/TagManager.h"

namespace arvane::app {

std::size_t evaluateAlarmedTagsOnce(core::TagManager& tagManager, core::IAlarmEvaluator& alarms) {
    std::size_t evaluated = 0;
    for (const auto& tag : tagManager.snapshotTags()) {
        if (tag.quality == core::TagQuality::Bad || !alarms.hasAlarmConfig(tag.path)) continue;
        if (!tagManager.isAlarmEvalEnabled(tag.path)) continue;
        const std::optional<double> number = std::visit(
            [](const auto& v) -> std::optional<double> {
                using T = std::decay_t<decltype(v)>;
                // Strings have no numeric reading and drop out; the other value types are cast to
                // double.
                if constexpr (std::is_same_v<T, std::string>) {
                    return std::nullopt;
                } else {
                    return static_cast<double>(v);
                }
            },
            tag.value);
        // NaN and infinity are left out too, and are not counted.
        if (!number || !std::isfinite(*number)) continue;
        alarms.onTagValue(tag.path, *number);
        ++evaluated;
    }
    return evaluated;
}

}  // namespace arvane::app
