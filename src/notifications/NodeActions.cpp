// The node actions of a pipeline walk: conditions during the walk, and the
// steps the walk produced, carried out afterwards.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "core/tags/TagPath.h"
#include "expressions/ExpressionEngine.h"
#include "notifications/AlarmNotificationService.h"
#include "notifications/AlarmText.h"
#include "notifications/NodePlanning.h"
#include "services/Caller.h"
#include "services/TagService.h"

namespace arvane::notifications {
namespace {

constexpr const char* kDash = "\xE2\x80\x94";

// Accepts the text only if strtod consumes all of it: "12.5" passes, "12.5 bar" and the empty
// string do not. Infinity and NaN pass here and are left to the caller to judge.
std::optional<double> completeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// The filled-in text as a value of the tag's current type; none when it does not fit.
std::optional<core::TagValue> convertText(const std::string& text, const core::TagValue& current) {
    // Lower case lets "TRUE" match, and outer spaces are removed because completeNumber refuses
    // trailing ones.
    std::string s = core::lowerAscii(text);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' '));
    const std::optional<double> number = completeNumber(s);
    if (std::holds_alternative<bool>(current)) {
        if (s == "true") return core::TagValue{true};
        if (s == "false") return core::TagValue{false};
        // Any number other than zero is true, NaN included, so "2" gives true and "0.0" gives
        // false.
        if (number) return core::TagValue{*number != 0.0 || std::isnan(*number)};
        return std::nullopt;
    }
    // Must come before the casts below, since converting NaN or infinity to an integer is
    // undefined.
    if (!number || !std::isfinite(*number)) return std::nullopt;
    const double v = *number;
    if (std::holds_alternative<std::int32_t>(current)) {
        // The bounds are tested before the cast, which is undefined out of range. The fraction is
        // cut off toward zero: "12.7" becomes 12 and "-3.9" becomes -3.
        if (v < -2147483648.0 || v >= 2147483648.0) return std::nullopt;
        return core::TagValue{static_cast<std::int32_t>(std::trunc(v))};
    }
    if (std::holds_alternative<std::int64_t>(current)) {
        // The upper bound is 2^63 with >=, because the largest int64, 2^63 - 1, has no exact
        // double.
        if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
        return core::TagValue{static_cast<std::int64_t>(std::trunc(v))};
    }
    if (std::holds_alternative<float>(current)) {
        if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
        return core::TagValue{static_cast<float>(v)};
    }
    // Reached by doubles and by every type not handled above; setProperty does not call this for
    // string tags.
    return core::TagValue{v};
}

// Why the tag service refused a write, in its own words; empty when it wrote.
std::string refusalText(const services::TagService::WriteResult& result) {
    // An empty result means success to the caller. For a refusal the most specific text wins: the
    // reason, then the detail code, then the name of the outcome.
    if (result.outcome == services::Outcome::Ok) return {};
    if (!result.reason.empty()) return result.reason;
    if (!result.detail.code.empty()) return result.detail.code;
    return std::string(services::outcomeName(result.outcome));
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// Decides a condition node by filling the alarm's values into the expression and evaluating it. A
// missing context, a missing or blank expression, a failed evaluation and a standard exception all
// give false, so the walk goes on as if the condition did not hold.
bool evaluateNodeCondition(const PipelineNode& node, const ConditionContext* context) {
    if (context == nullptr || context->engine == nullptr || context->alarm == nullptr || !node.props.is_object())
        return false;
    const auto it = node.props.find("expression");
    if (it == node.props.end() || !it->is_string()) return false;
    const std::string& condition = it->get_ref<const std::string&>();
    if (blank(condition)) return false;
    try {
        // ExpressionLiteral, unlike the Plain encoding used for log texts and tag values, is
        // chosen because the filled text is parsed as an expression.
        const std::string filled = renderTemplate(condition, *context->alarm, TemplateEncoding::ExpressionLiteral);
        const auto result = context->engine->evaluateStandalone(filled);
        if (!result.ok) {
            spdlog::warn("[AlarmNotification] Alarm '{}' node '{}': condition '{}' could not be evaluated; treated "
                         "as false.",
                         context->alarm->alarmId, node.id, condition);
            return false;
        }
        return result.value != 0.0;
    } catch (const std::exception& e) {
        spdlog::warn("[AlarmNotification] Alarm '{}' node '{}': condition '{}' failed: {}", context->alarm->alarmId,
                     node.id, condition, e.what());
        return false;
    }
}

void AlarmNotificationService::runPipelineSteps(const std::string& alarmId, const std::vector<PipelineStep>& steps,
                                                const AlarmContext& alarm, NotifyTime t) {
    if (steps.empty()) return;
    // Read once, so all steps of this walk see the same configuration even if a new one is applied
    // meanwhile.
    const NotificationConfig config = notificationConfig();
    for (const PipelineStep& step : steps) {
        // Each step is guarded on its own: one that throws is logged with its node and the next
        // still runs. The second handler is there because an exception need not derive from
        // std::exception.
        try {
            runStep(step, config, alarmId, alarm, t);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Alarm '{}' node '{}' ({}) failed: {}", alarmId, step.nodeId,
                          pipelineStepKindName(step.kind), e.what());
        } catch (...) {
            spdlog::error("[AlarmNotification] Alarm '{}' node '{}' ({}) failed.", alarmId, step.nodeId,
                          pipelineStepKindName(step.kind));
        }
    }
}

// Carries out one step by its kind. Exceptions are left to runPipelineSteps, except in
// setProperty, which catches standard ones itself.
void AlarmNotificationService::runStep(const PipelineStep& step, const NotificationConfig& config,
                                       const std::string& alarmId, const AlarmContext& alarm, NotifyTime t) {
    switch (step.kind) {
        case PipelineStepKind::Notify: {
            const NodePlan plan = planNotificationNode(config, step, alarm, t);
            if (plan.outcome != DispatchOutcome::Dispatched) {
                spdlog::warn("[AlarmNotification] Alarm '{}' not notified: {} ({})", alarmId, plan.explanation,
                             dispatchOutcomeName(plan.outcome));
                return;
            }
            // The node's own message replaces the alarm's text in a copy, so the steps after this
            // one still see the original.
            AlarmContext copy = alarm;
            if (!plan.message.empty()) copy.message = plan.message;
            {
                std::lock_guard lock(runMutex_);
                // The state is stored before the actions run. If startRca skips its stage,
                // finishRcaStage looks for this run in AwaitingAck at that stage; without the
                // entry it would change nothing, and the stage would wait its full time.
                registry_.setEscalation(alarmId, plan.policy->id, plan.nextDue, plan.state);
                if (!plan.message.empty()) registry_.setEscalationMessage(alarmId, plan.message);
            }
            markStateDirty();
            // Called after the lock's block has ended, because deliverStage and finishRcaStage
            // lock runMutex_ themselves.
            executeActions(plan.actions, copy);
            return;
        }
        case PipelineStepKind::Log: {
            // Stays in place when the props hold no message or one that is not a string.
            std::string text = "(no message)";
            if (step.props.is_object()) {
                const auto it = step.props.find("message");
                if (it != step.props.end() && it->is_string()) text = it->get<std::string>();
            }
            spdlog::info("[AlarmNotification] Alarm '{}' pipeline log: {}", alarmId,
                         renderTemplate(text, alarm, TemplateEncoding::Plain));
            return;
        }
        case PipelineStepKind::SetProperty: setProperty(step, alarm); return;
        case PipelineStepKind::Webhook: {
            if (!webhookRunner_) {
                spdlog::warn("[AlarmNotification] Alarm '{}' webhook node skipped {} no webhook runner wired.", alarmId,
                             kDash);
                return;
            }
            // Works on a copy and falls back to an empty object, so the origin can be added
            // without changing the step.
            nlohmann::json props = step.props.is_object() ? step.props : nlohmann::json::object();
            // Tells the runner which pipeline and node made the call; an entry already under this
            // key is replaced.
            props["$origin"] = {{"pipeline", step.pipelineId}, {"node", step.nodeId}};
            webhookRunner_(props, alarm);
            return;
        }
        case PipelineStepKind::Script:
            if (!scriptRunner_) {
                spdlog::warn("[AlarmNotification] Alarm '{}' script node skipped {} no script runner wired.", alarmId,
                             kDash);
                return;
            }
            scriptRunner_(step.props, alarm);
            return;
        case PipelineStepKind::BudgetExhausted:
            spdlog::error("[AlarmNotification] Alarm '{}' pipeline stopped: {}", alarmId, step.message);
            return;
        default: return;
    }
}

// Writes one value to a tag. The path and value are read from the props, the target is checked,
// text is converted to the tag's current type, and the tag service makes the write. Each reason
// for not writing is logged, except props that are not an object, and the pipeline goes on either
// way.
void AlarmNotificationService::setProperty(const PipelineStep& step, const AlarmContext& alarm) {
    const std::string& alarmId = alarm.alarmId;
    if (tagService_ == nullptr) {
        spdlog::warn("[AlarmNotification] Alarm '{}' set-property skipped {} no TagManager wired.", alarmId, kDash);
        return;
    }
    const nlohmann::json& props = step.props;
    if (!props.is_object()) return;
    const auto tag = props.find("tag");
    // "tag" wins over "target", but an empty or non-string "tag" counts as absent, so "target" is
    // then used.
    const bool useTag = tag != props.end() && tag->is_string() && !tag->get_ref<const std::string&>().empty();
    const auto pathMember = useTag ? tag : props.find("target");
    const auto valueMember = props.find("value");
    if (pathMember == props.end() || !pathMember->is_string() || valueMember == props.end()) {
        spdlog::warn("[AlarmNotification] Alarm '{}' set-property node names no tag and value; skipped.", alarmId);
        return;
    }
    try {
        core::TagValue value{false};
        std::optional<std::string> text;
        const nlohmann::json& v = *valueMember;
        // The integer test precedes is_number, which is also true for integers; the other way
        // round 5 would be written as a double and not as an int64.
        if (v.is_boolean()) value = v.get<bool>();
        else if (v.is_number_integer())
            value = v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
        else if (v.is_number()) value = v.get<double>();
        else if (v.is_string()) text = renderTemplate(v.get_ref<const std::string&>(), alarm, TemplateEncoding::Plain);
        else {
            spdlog::warn("[AlarmNotification] Alarm '{}' set-property value has an unsupported type; skipped.",
                         alarmId);
            return;
        }
        const std::string path = pathMember->get<std::string>();
        if (core::isSystemTagPath(path)) {
            spdlog::warn("[AlarmNotification] Alarm '{}' set-property target '{}' is in the read-only [SYSTEM] "
                         "provider; skipped.",
                         alarmId, path);
            return;
        }
        // Pipeline writes run as the gateway itself under the node's name: the
        // tag's own blocks, signatures, limits and the audit trail apply as at
        // every other door.
        const std::string writer = "pipeline:" + step.pipelineId + "/" + step.nodeId;
        const auto caller =
            services::Caller::gatewayAs(writer, "Service", services::CallerSource::Notification, "pipeline");
        // A path the service rejects with invalid_argument is handled like a tag that does not
        // exist: logged and skipped, not reported as a failure.
        bool exists = false;
        try {
            exists = tagService_->exists(path);
        } catch (const std::invalid_argument&) {
        }
        if (!exists) {
            spdlog::warn("[AlarmNotification] Alarm '{}' set-property target '{}' does not exist; skipped.", alarmId,
                         path);
            return;
        }
        // Only text is fitted to the tag's type; JSON booleans and numbers go to the service as
        // they are.
        if (text) {
            value = *text;
            const auto current = tagService_->current(path);
            // Text stays text for a string tag and for one without a current value. For an int32
            // tag "42" becomes 42, while "abc" is skipped with a warning.
            if (current && !std::holds_alternative<std::string>(current->value)) {
                const auto converted = convertText(*text, current->value);
                if (!converted) {
                    spdlog::warn("[AlarmNotification] Alarm '{}' set-property value '{}' is not valid for tag '{}'; "
                                 "skipped.",
                                 alarmId, *text, path);
                    return;
                }
                value = *converted;
            }
        }
        // The service has the last word on the write; its refusal is logged as a warning and not
        // thrown.
        const std::string refusal = refusalText(tagService_->write(caller, services::TagAddress(path), value));
        if (!refusal.empty())
            spdlog::warn("[AlarmNotification] Alarm '{}' set-property of '{}' refused: {}", alarmId, path, refusal);
    } catch (const std::exception& e) {
        spdlog::error("[AlarmNotification] Alarm '{}' set-property failed: {}", alarmId, e.what());
    }
}

}  // namespace arvane::notifications
