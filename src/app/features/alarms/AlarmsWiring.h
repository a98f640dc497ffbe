#pragma once
// How the alarms feature meets the tags it alarms on.

#include <cstddef>

namespace arvane::core {
class TagManager;
class IAlarmEvaluator;
}  // namespace arvane::core

namespace arvane::app {

// Hands the current value of every alarmed tag to the alarm evaluator once, so
// conditions that already hold when alarms attach are not missed until the
// tag next changes. Bad-quality and non-numeric values are skipped.
std::size_t evaluateAlarmedTagsOnce(core::TagManager& tagManager, core::IAlarmEvaluator& alarms);

}  // namespace arvane::app
