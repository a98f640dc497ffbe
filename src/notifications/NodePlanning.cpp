/*
 * Turns a pipeline step and an alarm into a plan for the first escalation move, then turns an
 * escalation action into the delivery requests for one stage. planNotificationNode finds the
 * policy, checks its priority threshold and starts the escalation; planStageDelivery takes one
 * action, finds its roster and resolves the recipients. Both work on values passed in and return a
 * result struct, so a failed lookup comes back as an outcome with a text instead of an exception.
 */
#include "notifications/NodePlanning.h"

#include "notifications/AlarmText.h"

namespace arvane::notifications {

std::string dispatchOutcomeName(DispatchOutcome outcome) {
    switch (outcome) {
        case DispatchOutcome::NoPolicyNamed: return "no-policy-named";
        case DispatchOutcome::UnknownPolicy: return "unknown-policy";
        case DispatchOutcome::BelowPriorityThreshold: return "below-priority-threshold";
        case DispatchOutcome::NoRecipients: return "no-recipients";
        default: return "dispatched";
    }
}

// Tries the three keys in order and takes the first non-empty string, so {"policy": "",
// "policyId": "night"} gives "night". The is_string test must come before get_ref, which throws on
// another type. The name is not trimmed, and it is later compared exactly with policy ids.
std::string nodePolicyName(const PipelineStep& step) {
    if (!step.props.is_object()) return {};
    for (const char* key : {"policy", "policyId", "profile"}) {
        const auto it = step.props.find(key);
        if (it != step.props.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return {};
}

std::string nodeMessage(const PipelineStep& step) {
    if (!step.props.is_object()) return {};
    const auto it = step.props.find("message");
    if (it == step.props.end() || !it->is_string()) return {};
    return trimBlanks(it->get_ref<const std::string&>());
}

// Each early return sets an outcome and an explanation and leaves state, actions and nextDue at
// their defaults. The success path never sets outcome, as it relies on the Dispatched default.
NodePlan planNotificationNode(const NotificationConfig& config, const PipelineStep& step, const AlarmContext& alarm,
                              NotifyTime now) {
    NodePlan plan;
    const std::string name = nodePolicyName(step);
    if (name.empty()) {
        plan.outcome = DispatchOutcome::NoPolicyNamed;
        plan.explanation = "notification node '" + step.nodeId + "' names no escalation policy";
        return plan;
    }
    const EscalationPolicy* policy = nullptr;
    for (const auto& p : config.policies)
        if (p.id == name) {
            policy = &p;
            break;
        }
    if (policy == nullptr) {
        plan.outcome = DispatchOutcome::UnknownPolicy;
        plan.explanation = "notification node '" + step.nodeId + "' names policy '" + name + "', which is not defined";
        return plan;
    }
    // Copied before the threshold check, so a plan refused for low priority still carries the
    // policy that refused it.
    plan.policy = *policy;
    if (!policy->admits(alarm.priority)) {
        plan.outcome = DispatchOutcome::BelowPriorityThreshold;
        plan.explanation = "policy '" + policy->id + "' requires at least " + priorityName(policy->minPriority) +
                           "; this alarm is " + priorityName(alarm.priority);
        return plan;
    }
    // A default state plus the Start event begins the escalation from scratch at `now`.
    EscalationStep first = stepEscalation(*policy, EscalationState{}, EscalationEvent::Start, now);
    plan.state = first.state;
    plan.actions = std::move(first.actions);
    plan.nextDue = first.nextDue;
    plan.message = renderTemplate(nodeMessage(step), alarm, TemplateEncoding::Plain);
    return plan;
}

StageDelivery planStageDelivery(const NotificationConfig& config, const EscalationAction& action,
                                const AlarmContext& alarm, const WeekTime& week) {
    StageDelivery delivery;
    const Roster* roster = nullptr;
    for (const auto& r : config.rosters)
        if (r.id == action.roster) {
            roster = &r;
            break;
        }
    if (roster == nullptr) {
        delivery.status = DispatchOutcome::NoRecipients;
        delivery.message = "stage names roster '" + action.roster + "', which is not defined";
        return delivery;
    }
    // The action's channels, not the policy's, go into the lookup.
    const RosterResolution resolution = resolveRoster(*roster, config.contacts, week, action.channels);
    delivery.rosterOutcome = resolution.outcome;
    if (resolution.recipients.empty()) {
        delivery.status = DispatchOutcome::NoRecipients;
        delivery.message = "roster '" + roster->id + "' reached nobody (" + rosterOutcomeName(resolution.outcome) + ")";
        return delivery;
    }
    // Decided once per action, so every recipient's subject and body agree on whether the alarm is
    // being raised or cleared.
    const bool clear = action.kind == EscalationAction::Kind::ClearNotice;
    for (const RosterRecipient& r : resolution.recipients) {
        delivery.requests.push_back({r.channel, r.contactId, r.address, renderAlarmSubject(alarm, r.channel, clear),
                                     renderAlarmBody(alarm, r.channel, clear)});
    }
    return delivery;
}

}  // namespace arvane::notifications
