#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "notifications/AlarmContext.h"
#include "notifications/Escalation.h"
#include "notifications/PipelineEngine.h"

namespace arvane::notifications {

struct NotificationRun {
    std::string alarmId;
    AlarmContext alarm;
    PipelineRunState pipeline;
    std::optional<EscalationState> escalation;
    std::string policyId;
    std::string escalationMessage;
    std::optional<NotifyTime> pipelineDeadline;
    std::optional<NotifyTime> escalationDeadline;
    // Messages handed to delivery for this run; bounded per run.
    std::int32_t messagesSent = 0;

    std::optional<NotifyTime> nextDue() const;
    bool isFinished() const;
};

enum class StartResult : std::int32_t { Started = 0, AlreadyRunning = 1, TooManyRuns = 2 };
std::string startResultName(StartResult result);

// The in-flight runs, one per alarm id. Not thread-safe: the service guards it.
class NotificationRunRegistry final {
public:
    static constexpr std::size_t kMaxConcurrentRuns = 256;

    StartResult start(const std::string& alarmId, AlarmContext context, PipelineRunState pipeline);
    std::optional<NotificationRun> find(const std::string& alarmId) const;
    void updatePipeline(const std::string& alarmId, PipelineRunState pipeline, std::optional<NotifyTime> deadline);
    void setEscalation(const std::string& alarmId, std::string policyId, std::optional<NotifyTime> deadline,
                       EscalationState state);
    void setEscalationMessage(const std::string& alarmId, std::string message);
    void updateEscalation(const std::string& alarmId, std::optional<NotifyTime> deadline, EscalationState state);
    // Adds `count` to the run's message count; the new count, or -1 without a run.
    std::int32_t countMessages(const std::string& alarmId, std::int32_t count);
    bool remove(const std::string& alarmId);
    std::size_t removeFinished();
    std::vector<std::string> dueRuns(NotifyTime now) const;
    std::optional<NotifyTime> nextWakeUp() const;
    std::vector<NotificationRun> snapshot() const;
    void restore(std::vector<NotificationRun> runs);
    std::vector<std::string> runIds() const;
    std::size_t size() const { return runs_.size(); }

private:
    std::unordered_map<std::string, NotificationRun> runs_;
};

}  // namespace arvane::notifications
