#include "notifications/NotificationRunRegistry.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace arvane::notifications {

std::optional<NotifyTime> NotificationRun::nextDue() const {
    if (pipelineDeadline && escalationDeadline) return std::min(*pipelineDeadline, *escalationDeadline);
    return pipelineDeadline ? pipelineDeadline : escalationDeadline;
}

bool NotificationRun::isFinished() const {
    return pipeline.finished && (!escalation || isTerminalPhase(escalation->phase));
}

std::string startResultName(StartResult result) {
    switch (result) {
        case StartResult::AlreadyRunning: return "already-running";
        case StartResult::TooManyRuns: return "too-many-runs";
        default: return "started";
    }
}

StartResult NotificationRunRegistry::start(const std::string& alarmId, AlarmContext context,
                                           PipelineRunState pipeline) {
    if (runs_.count(alarmId)) return StartResult::AlreadyRunning;
    if (runs_.size() >= kMaxConcurrentRuns) return StartResult::TooManyRuns;
    NotificationRun run;
    run.alarmId = alarmId;
    run.alarm = std::move(context);
    run.pipeline = std::move(pipeline);
    runs_.emplace(alarmId, std::move(run));
    return StartResult::Started;
}

std::optional<NotificationRun> NotificationRunRegistry::find(const std::string& alarmId) const {
    const auto it = runs_.find(alarmId);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
}

void NotificationRunRegistry::updatePipeline(const std::string& alarmId, PipelineRunState pipeline,
                                             std::optional<NotifyTime> deadline) {
    const auto it = runs_.find(alarmId);
    if (it == runs_.end()) return;
    it->second.pipeline = std::move(pipeline);
    it->second.pipelineDeadline = deadline;
}

void NotificationRunRegistry::setEscalation(const std::string& alarmId, std::string policyId,
                                            std::optional<NotifyTime> deadline, EscalationState state) {
    const auto it = runs_.find(alarmId);
    if (it == runs_.end()) return;
    it->second.policyId = std::move(policyId);
    it->second.escalation = state;
    it->second.escalationDeadline = deadline;
}

void NotificationRunRegistry::setEscalationMessage(const std::string& alarmId, std::string message) {
    const auto it = runs_.find(alarmId);
    if (it != runs_.end()) it->second.escalationMessage = std::move(message);
}

void NotificationRunRegistry::updateEscalation(const std::string& alarmId, std::optional<NotifyTime> deadline,
                                               EscalationState state) {
    const auto it = runs_.find(alarmId);
    if (it == runs_.end() || !it->second.escalation) return;
    it->second.escalation = state;
    it->second.escalationDeadline = deadline;
}

std::int32_t NotificationRunRegistry::countMessages(const std::string& alarmId, std::int32_t count) {
    const auto it = runs_.find(alarmId);
    if (it == runs_.end()) return -1;
    it->second.messagesSent += count;
    return it->second.messagesSent;
}

bool NotificationRunRegistry::remove(const std::string& alarmId) { return runs_.erase(alarmId) > 0; }

std::size_t NotificationRunRegistry::removeFinished() {
    return std::erase_if(runs_, [](const auto& entry) { return entry.second.isFinished(); });
}

std::vector<std::string> NotificationRunRegistry::dueRuns(NotifyTime now) const {
    std::vector<std::pair<NotifyTime, std::string>> due;
    for (const auto& [id, run] : runs_) {
        const auto next = run.nextDue();
        if (next && *next <= now) due.emplace_back(*next, id);
    }
    std::sort(due.begin(), due.end());
    std::vector<std::string> ids;
    ids.reserve(due.size());
    for (auto& [time, id] : due) ids.push_back(std::move(id));
    return ids;
}

std::optional<NotifyTime> NotificationRunRegistry::nextWakeUp() const {
    std::optional<NotifyTime> earliest;
    for (const auto& [id, run] : runs_) {
        const auto next = run.nextDue();
        if (next && (!earliest || *next < *earliest)) earliest = next;
    }
    return earliest;
}

std::vector<NotificationRun> NotificationRunRegistry::snapshot() const {
    std::vector<NotificationRun> out;
    out.reserve(runs_.size());
    for (const auto& [id, run] : runs_) out.push_back(run);
    return out;
}

void NotificationRunRegistry::restore(std::vector<NotificationRun> runs) {
    runs_.clear();
    std::size_t refused = 0;
    for (NotificationRun& run : runs) {
        if (runs_.size() >= kMaxConcurrentRuns) {
            ++refused;
            continue;
        }
        std::string id = run.alarmId;
        runs_.insert_or_assign(std::move(id), std::move(run));
    }
    if (refused > 0)
        spdlog::warn(
            "[NotificationRunRegistry] Restored state held more than the {} concurrent-run cap; {} run(s) were "
            "refused.",
            kMaxConcurrentRuns, refused);
}

std::vector<std::string> NotificationRunRegistry::runIds() const {
    std::vector<std::string> ids;
    ids.reserve(runs_.size());
    for (const auto& [id, run] : runs_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace arvane::notifications
