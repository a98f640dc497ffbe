/*
 * Declares the results and entry points for planning a notification: NodePlan describes how an
 * escalation starts for a pipeline step, and StageDelivery holds the requests that one escalation
 * action leads to. DispatchOutcome is shared by both, so either result can say why it stopped.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/notify/IDeliveryDriver.h"
#include "notifications/AlarmContext.h"
#include "notifications/Escalation.h"
#include "notifications/NotificationConfig.h"
#include "notifications/PipelineEngine.h"
#include "notifications/RosterResolution.h"

namespace arvane::notifications {

enum class DispatchOutcome : std::int32_t {
    Dispatched = 0,
    NoPolicyNamed = 1,
    UnknownPolicy = 2,
    BelowPriorityThreshold = 3,
    NoRecipients = 4,
};

std::string dispatchOutcomeName(DispatchOutcome outcome);

// `explanation` is filled when planning stops early, `message` when it succeeds. `policy` is empty
// if no policy was named or found.
struct NodePlan {
    DispatchOutcome outcome = DispatchOutcome::Dispatched;
    std::optional<EscalationPolicy> policy;
    EscalationState state;
    std::vector<EscalationAction> actions;
    std::optional<NotifyTime> nextDue;
    std::string explanation;
    std::string message;
};

// `rosterOutcome` keeps its default when the roster id is undefined, so read `status` first.
struct StageDelivery {
    DispatchOutcome status = DispatchOutcome::Dispatched;
    std::vector<core::notify::DeliveryRequest> requests;
    RosterOutcome rosterOutcome = RosterOutcome::NoOneOnCall;
    std::string message;
};

std::string nodePolicyName(const PipelineStep& step);
std::string nodeMessage(const PipelineStep& step);

NodePlan planNotificationNode(const NotificationConfig& config, const PipelineStep& step, const AlarmContext& alarm,
                              NotifyTime now);
StageDelivery planStageDelivery(const NotificationConfig& config, const EscalationAction& action,
                                const AlarmContext& alarm, const WeekTime& week);

}  // namespace arvane::notifications
