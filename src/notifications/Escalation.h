#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notifications/NotificationConfig.h"

namespace arvane::notifications {

// Points on the system clock, nanoseconds since the Unix epoch.
using NotifyTime = std::int64_t;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

enum class EscalationPhase : std::int32_t { Idle = 0, AwaitingAck = 1, Acknowledged = 2, Cleared = 3, Exhausted = 4 };

std::string escalationPhaseName(EscalationPhase phase);
bool parseEscalationPhase(const std::string& name, EscalationPhase& out);
bool isTerminalPhase(EscalationPhase phase);

struct EscalationState {
    EscalationPhase phase = EscalationPhase::Idle;
    std::int32_t stageIndex = -1;
    std::int32_t repeatCount = 0;
    NotifyTime deadline = 0;
    bool operator==(const EscalationState&) const = default;
};

enum class EscalationEvent : std::int32_t { Start = 0, Acknowledge = 1, Clear = 2, Tick = 3 };

struct EscalationAction {
    enum class Kind { Notify, ClearNotice, RootCause };
    Kind kind = Kind::Notify;
    std::int32_t stageIndex = -1;
    std::string roster;
    std::vector<core::notify::NotificationChannel> channels;
    std::string agent;
    std::int64_t waitSec = 0;
};

struct EscalationStep {
    EscalationState state;
    std::vector<EscalationAction> actions;
    std::optional<NotifyTime> nextDue;
};

// Pure: the next state of an escalation under `policy`, the actions to carry
// out and when the escalation needs the worker again.
EscalationStep stepEscalation(const EscalationPolicy& policy, const EscalationState& state, EscalationEvent event,
                              NotifyTime now);

}  // namespace arvane::notifications
