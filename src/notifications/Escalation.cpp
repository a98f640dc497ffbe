/*
 * Computes escalation transitions without side effects: stepEscalation takes a policy, a state, an
 * event and the time, and returns the new state, the actions to carry out and the next due time.
 * Acknowledge and Clear end the escalation, while Start and an overdue Tick go through advance,
 * which walks the stages until one has to wait or the policy is used up. Terminal states absorb
 * further events. The caller has to store the returned state and pass it in with the next event.
 */
#include "notifications/Escalation.h"

#include <algorithm>
#include <array>

namespace arvane::notifications {
namespace {

// A wait longer than a month is a typing error, and it keeps deadlines far from overflow.
constexpr std::int64_t kMaxWaitSec = 31LL * 86400;

// Indexed by the numeric value of EscalationPhase in both directions, so the order must match the
// enum.
constexpr std::array<const char*, 5> kPhaseNames = {"idle", "awaiting-ack", "acknowledged", "cleared", "exhausted"};

// Starts at the stage after e.stageIndex, so the initial -1 leads to stage 0. Stages that do not
// wait are passed within the same call, and their actions collect in one step.
EscalationStep advance(const EscalationPolicy& policy, const EscalationState& e, NotifyTime now) {
    EscalationStep step;
    const auto n = static_cast<std::int64_t>(policy.stages.size());
    if (n == 0) {
        step.state = {EscalationPhase::Exhausted, e.stageIndex, e.repeatCount, e.deadline};
        return step;
    }
    const std::int32_t maxRepeats = policy.effectiveMaxRepeats();
    // Bounds the walk, so a policy in which no stage waits still ends as Exhausted.
    const std::int64_t passes = n * (maxRepeats + 1) + 1;
    std::int32_t i = e.stageIndex;
    std::int32_t r = e.repeatCount;
    for (std::int64_t pass = 0; pass < passes; ++pass) {
        const std::int32_t j = i + 1;
        if (j >= n) {
            // Wraps to the first stage while repeats remain. Two waiting stages with one repeat
            // give stages 0, 1, 0, 1 and then Exhausted.
            if (r < maxRepeats) {
                ++r;
                i = -1;
                continue;
            }
            step.state = {EscalationPhase::Exhausted, i, r, e.deadline};
            return step;
        }
        const EscalationStage& stage = policy.stages[static_cast<std::size_t>(j)];
        if (stage.kind == EscalationStage::Kind::Notify) {
            EscalationAction action;
            action.kind = EscalationAction::Kind::Notify;
            action.stageIndex = j;
            action.roster = stage.roster;
            action.channels = stage.channels;
            step.actions.push_back(std::move(action));
            // Without a timeout the walk goes straight on, so this stage and the next are notified
            // together.
            if (stage.ackTimeoutSec > 0) {
                const NotifyTime due = now + std::min(stage.ackTimeoutSec, kMaxWaitSec) * kNanosPerSecond;
                step.state = {EscalationPhase::AwaitingAck, j, r, due};
                step.nextDue = due;
                return step;
            }
            i = j;
            continue;
        }
        const std::int64_t w = stage.effectiveWaitSec();
        // A root-cause stage holds back the stage after it; as the last stage it has nothing to
        // delay and is passed over.
        if (w > 0 && j + 1 < n) {
            EscalationAction action;
            action.kind = EscalationAction::Kind::RootCause;
            action.stageIndex = j;
            action.agent = stage.agent;
            action.waitSec = w;
            step.actions.push_back(std::move(action));
            const NotifyTime due = now + w * kNanosPerSecond;
            step.state = {EscalationPhase::AwaitingAck, j, r, due};
            step.nextDue = due;
            return step;
        }
        i = j;
    }
    step.state = {EscalationPhase::Exhausted, i, r, e.deadline};
    return step;
}

}  // namespace

std::string escalationPhaseName(EscalationPhase phase) {
    const auto i = static_cast<std::size_t>(phase);
    return i < kPhaseNames.size() ? kPhaseNames[i] : "idle";
}

// Leaves out untouched when the name is unknown.
bool parseEscalationPhase(const std::string& name, EscalationPhase& out) {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
        if (name == kPhaseNames[i]) {
            out = static_cast<EscalationPhase>(i);
            return true;
        }
    }
    return false;
}

bool isTerminalPhase(EscalationPhase phase) {
    return phase == EscalationPhase::Acknowledged || phase == EscalationPhase::Cleared ||
           phase == EscalationPhase::Exhausted;
}

EscalationStep stepEscalation(const EscalationPolicy& policy, const EscalationState& e, EscalationEvent event,
                              NotifyTime now) {
    EscalationStep step;
    step.state = e;
    if (isTerminalPhase(e.phase)) return step;
    switch (event) {
        case EscalationEvent::Acknowledge:
            step.state.phase = EscalationPhase::Acknowledged;
            return step;
        case EscalationEvent::Clear:
            step.state.phase = EscalationPhase::Cleared;
            // A stageIndex of -1 means no stage was reached, so there is nobody to tell that the
            // alarm cleared.
            if (e.stageIndex >= 0 && policy.notifyOnClear) {
                EscalationAction action;
                action.kind = EscalationAction::Kind::ClearNotice;
                action.stageIndex = e.stageIndex;
                // The stored index may lie beyond a policy that has since become shorter; the
                // notice then carries no roster or channels.
                if (static_cast<std::size_t>(e.stageIndex) < policy.stages.size()) {
                    action.roster = policy.stages[static_cast<std::size_t>(e.stageIndex)].roster;
                    action.channels = policy.stages[static_cast<std::size_t>(e.stageIndex)].channels;
                }
                step.actions.push_back(std::move(action));
            }
            return step;
        case EscalationEvent::Tick:
            if (e.phase != EscalationPhase::AwaitingAck) return step;
            if (now < e.deadline) {
                step.nextDue = e.deadline;
                return step;
            }
            return advance(policy, e, now);
        case EscalationEvent::Start:
        default:
            // A second Start does not restart a waiting escalation; it only reports the deadline
            // again.
            if (e.phase == EscalationPhase::AwaitingAck) {
                step.nextDue = e.deadline;
                return step;
            }
            return advance(policy, e, now);
    }
}

}  // namespace arvane::notifications
