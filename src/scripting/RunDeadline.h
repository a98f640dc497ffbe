#pragma once
// The deadline of the script run on this thread, for the work the run asks
// the gateway to do on its behalf (its SQL above all): that work must end
// when the run does, not merely be interrupted afterwards.

#include <chrono>
#include <optional>

namespace arvane::scripting {

using RunClock = std::chrono::steady_clock;

// Set by whoever runs the script, for as long as it runs.
class RunDeadlineScope final {
public:
    explicit RunDeadlineScope(RunClock::time_point deadline) noexcept;
    ~RunDeadlineScope();
    RunDeadlineScope(const RunDeadlineScope&) = delete;
    RunDeadlineScope& operator=(const RunDeadlineScope&) = delete;

private:
    std::optional<RunClock::time_point> saved_;
};

std::optional<RunClock::time_point> currentRunDeadline() noexcept;

// What is left of the current run's time (never negative); none outside a
// run that set a deadline. Calls that wait on a peer cap their wait with it.
std::optional<std::chrono::milliseconds> timeLeftInRun() noexcept;

// The time an evaluation run (a binding, a preview, an event script) may take
// at most; a run that handed over no deadline of its own is bounded by it.
inline constexpr std::chrono::milliseconds kEvaluationRunLimit{5000};

// The deadline for SQL the current run issues: the run's own; for an
// evaluation run that set none, kEvaluationRunLimit from now (never before the
// run's real end); none for work outside a run or a named script's run.
std::optional<RunClock::time_point> statementDeadlineForRun();

}  // namespace arvane::scripting
