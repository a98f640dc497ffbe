/*
 * Carries the data in and out of a walk through alarm pipelines. A run begins as the
 * PipelineRunState from startPipelineRun; each advancePipelineRun call takes such a state by const
 * reference, with the time supplied by the caller, and returns a new state together with a list of
 * steps. The caller has to carry the returned state into the next call, since the one passed in is
 * left unchanged.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notifications/AlarmPipelines.h"
#include "notifications/Escalation.h"

namespace arvane::expressions {
// Declared without its definition, which is enough because ConditionContext holds just a pointer
// to it.
class ExpressionEngine;
}

namespace arvane::notifications {

struct AlarmContext;

struct FrontierEntry {
    std::string pipelineId;
    std::string nodeId;
    bool waiting = false;
    NotifyTime wakeAt = 0;
    bool operator==(const FrontierEntry&) const = default;
};

// The frontier is a vector, so one run can stand at several nodes at once; equality also depends
// on the order of its entries.
struct PipelineRunState {
    std::string alarmId;
    std::vector<FrontierEntry> frontier;
    std::int32_t visits = 0;
    std::int32_t jumpDepth = 0;
    bool finished = false;
    bool operator==(const PipelineRunState&) const = default;
};

enum class PipelineStepKind : std::int32_t { Notify = 0, Log, SetProperty, Webhook, Script, BudgetExhausted };

std::string pipelineStepKindName(PipelineStepKind kind);

struct PipelineStep {
    PipelineStepKind kind = PipelineStepKind::Log;
    std::string pipelineId;
    std::string nodeId;
    nlohmann::json props;
    std::string message;
};

struct PipelineWalkResult {
    PipelineRunState state;
    std::vector<PipelineStep> steps;
    bool hasWakeUp = false;
    NotifyTime wakeUpAt = 0;
};

// Both pointers are borrowed: nothing here frees them.
struct ConditionContext {
    expressions::ExpressionEngine* engine = nullptr;
    const AlarmContext* alarm = nullptr;
};

using ConditionEvaluator = bool (*)(const PipelineNode& node, const ConditionContext* context);

constexpr std::int32_t kMaxPipelineVisits = 1000;
constexpr std::int32_t kMaxJumpDepth = 16;
// Every delay is held to 31 days.
constexpr std::int64_t kMaxDelayMs = 2'678'400'000;

PipelineRunState startPipelineRun(const AlarmPipelineSet& pipelines, const std::string& pipelineId,
                                  std::string alarmId);
PipelineWalkResult advancePipelineRun(const AlarmPipelineSet& pipelines, const PipelineRunState& state,
                                      NotifyTime now, ConditionEvaluator evaluator, const ConditionContext* context);
std::int64_t nodeDelayMs(const PipelineNode& node);

}  // namespace arvane::notifications
