/*
 * Keeps one optional deadline per thread, which RunDeadlineScope sets and the functions below read
 * to bound the run's work.
 */
#include "scripting/RunDeadline.h"

#include <algorithm>

#include "scripting/ScriptThreadState.h"

namespace arvane::scripting {

namespace {
thread_local std::optional<RunClock::time_point> tRunDeadline;
}  // namespace

RunDeadlineScope::RunDeadlineScope(RunClock::time_point deadline) noexcept : saved_(tRunDeadline) {
    tRunDeadline = deadline;
}

// Restoring the saved value lets scopes nest; they must end in reverse order, on the thread that
// made them.
RunDeadlineScope::~RunDeadlineScope() { tRunDeadline = saved_; }

std::optional<RunClock::time_point> currentRunDeadline() noexcept { return tRunDeadline; }

std::optional<std::chrono::milliseconds> timeLeftInRun() noexcept {
    if (!tRunDeadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*tRunDeadline - RunClock::now());
    // A passed deadline gives zero, distinct from the empty result for no deadline.
    return std::max(left, std::chrono::milliseconds(0));
}

std::optional<RunClock::time_point> statementDeadlineForRun() {
    if (tRunDeadline) return tRunDeadline;
    const ScriptRunContext& run = currentRunContext();
    // Only a run without a script name gets the fallback limit.
    if (!run.inRun || !run.scriptName.empty()) return std::nullopt;
    return RunClock::now() + kEvaluationRunLimit;
}

}  // namespace arvane::scripting
