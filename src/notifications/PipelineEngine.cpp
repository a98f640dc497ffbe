#include "notifications/PipelineEngine.h"

#include <algorithm>
#include <cmath>

namespace arvane::notifications {
namespace {

const char* const kVisitMessage = "pipeline run exceeded 1000 node visits and was stopped";
const char* const kJumpMessage = "pipeline run exceeded a jump depth of 16 and was stopped (likely a jump cycle)";

std::optional<std::int64_t> integerMember(const nlohmann::json& props, const char* key) {
    const auto it = props.find(key);
    if (it == props.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

void stop(PipelineWalkResult& result, const char* message) {
    result.steps.push_back({PipelineStepKind::BudgetExhausted, {}, {}, nullptr, message});
    result.state.frontier.clear();
    result.state.finished = true;
    result.hasWakeUp = false;
}

}  // namespace

std::string pipelineStepKindName(PipelineStepKind kind) {
    switch (kind) {
        case PipelineStepKind::Notify: return "notify";
        case PipelineStepKind::SetProperty: return "set-property";
        case PipelineStepKind::Webhook: return "webhook";
        case PipelineStepKind::Script: return "script";
        case PipelineStepKind::BudgetExhausted: return "budget-exhausted";
        default: return "log";
    }
}

std::int64_t nodeDelayMs(const PipelineNode& node) {
    const nlohmann::json& props = node.props;
    if (!props.is_object()) return 0;
    for (const char* key : {"delayMs", "ms"})
        if (const auto v = integerMember(props, key)) return std::clamp<std::int64_t>(*v, 0, kMaxDelayMs);
    for (const char* key : {"delaySec", "seconds"}) {
        if (const auto v = integerMember(props, key)) {
            if (*v <= 0) return 0;
            return *v >= kMaxDelayMs / 1000 ? kMaxDelayMs : *v * 1000;
        }
    }
    const auto it = props.find("duration");
    if (it != props.end() && it->is_number()) {
        const double seconds = it->get<double>();
        if (!(seconds > 0)) return 0;
        if (seconds > kMaxDelayMs / 1000.0) return kMaxDelayMs;
        return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    }
    return 0;
}

PipelineRunState startPipelineRun(const AlarmPipelineSet& pipelines, const std::string& pipelineId,
                                  std::string alarmId) {
    PipelineRunState state;
    state.alarmId = std::move(alarmId);
    const AlarmPipeline* pipeline = findAlarmPipeline(pipelines, pipelineId);
    const std::string start = pipeline ? startNodeId(*pipeline) : std::string();
    if (start.empty()) state.finished = true;
    else state.frontier.push_back({pipeline->id, start, false, 0});
    return state;
}

PipelineWalkResult advancePipelineRun(const AlarmPipelineSet& pipelines, const PipelineRunState& input,
                                      NotifyTime now, ConditionEvaluator evaluator, const ConditionContext* context) {
    PipelineWalkResult result;
    result.state = input;
    if (input.finished) return result;
    PipelineRunState& state = result.state;
    std::vector<FrontierEntry> waiting;
    std::vector<FrontierEntry> ready;
    for (const FrontierEntry& e : input.frontier) (e.waiting && e.wakeAt > now ? waiting : ready).push_back(e);

    while (!ready.empty()) {
        const FrontierEntry entry = std::move(ready.back());
        ready.pop_back();
        if (++state.visits > kMaxPipelineVisits) {
            stop(result, kVisitMessage);
            return result;
        }
        const AlarmPipeline* pipeline = findAlarmPipeline(pipelines, entry.pipelineId);
        const PipelineNode* node = pipeline ? findPipelineNode(*pipeline, entry.nodeId) : nullptr;
        if (node == nullptr) continue;
        const auto follow = [&](const std::string& port) {
            for (std::string& next : nodeSuccessors(*pipeline, node->id, port))
                ready.push_back({pipeline->id, std::move(next), false, 0});
        };
        const auto emit = [&](PipelineStepKind kind) {
            result.steps.push_back({kind, pipeline->id, node->id, node->props, {}});
            follow("");
        };
        switch (node->type) {
            case PipelineNodeType::Delay: {
                if (entry.waiting) {
                    follow("");
                    break;
                }
                const std::int64_t delay = nodeDelayMs(*node);
                if (delay > 0) waiting.push_back({pipeline->id, node->id, true, now + delay * 1'000'000});
                else follow("");
                break;
            }
            case PipelineNodeType::Jump: {
                const std::string destination = jumpDestination(*node);
                const AlarmPipeline* target = destination.empty() ? nullptr : findAlarmPipeline(pipelines, destination);
                if (target == nullptr) break;
                if (++state.jumpDepth > kMaxJumpDepth) {
                    stop(result, kJumpMessage);
                    return result;
                }
                const std::string start = startNodeId(*target);
                if (!start.empty()) ready.push_back({target->id, start, false, 0});
                break;
            }
            case PipelineNodeType::Notification: emit(PipelineStepKind::Notify); break;
            case PipelineNodeType::SetProperty: emit(PipelineStepKind::SetProperty); break;
            case PipelineNodeType::Script: emit(PipelineStepKind::Script); break;
            case PipelineNodeType::Webhook: emit(PipelineStepKind::Webhook); break;
            case PipelineNodeType::Log: emit(PipelineStepKind::Log); break;
            case PipelineNodeType::End: break;
            case PipelineNodeType::Expression:
            case PipelineNodeType::Switch: {
                const bool holds = evaluator != nullptr && evaluator(*node, context);
                follow(holds ? "true" : "false");
                break;
            }
            default: follow(""); break;
        }
    }
    state.frontier = std::move(waiting);
    state.finished = state.frontier.empty();
    if (!state.finished) {
        result.hasWakeUp = true;
        result.wakeUpAt = state.frontier.front().wakeAt;
        for (const FrontierEntry& e : state.frontier) result.wakeUpAt = std::min(result.wakeUpAt, e.wakeAt);
    }
    return result;
}

}  // namespace arvane::notifications
