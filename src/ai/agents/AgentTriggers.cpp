// What starts a run: a person, the minute scheduler, an alarm raised or
// cleared, a tag condition becoming true, and the alarm notification
// pipeline asking for a root-cause note. Automatic triggers only admit runs
// and return; nothing here waits for a model or writes a file on the
// triggering thread.

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>

#include "ai/agents/AgentService.h"
#include "ai/agents/AgentTexts.h"
#include "notifications/AlarmNotificationService.h"
#include "reporting/CronExpression.h"

namespace arvane::ai::agents {

using json = nlohmann::json;

namespace {

// Bounds the memory of schedule firings already seen; past this size tickSchedules empties the
// set.
constexpr std::size_t kMaxFiredScheduleKeys = 2048;
// How long a notification may wait for a note, at most: an agent run is
// never longer than its own limit of 120 s.
constexpr std::int64_t kMaxRcaWaitSec = 120;

constexpr const char* kRcaPrompt =
    "This run is the root-cause analysis for an alarm notification that is about to be sent to people. You have only "
    "a few seconds and a few steps, so look up only what the alarm itself points to. Answer with a note of at most "
    "three short plain sentences (under 400 characters in all): the most likely cause, the evidence for it (tag names "
    "and values), and how sure you are. If you cannot tell, say so in one sentence. Do not repeat the alarm text.";

// The reverse of alarmPriorityName: the position in the list is the rank. An unknown name gives 0,
// the lowest rank, so used as a minimum it holds back no alarm of rank 0 or above.
std::int32_t priorityRank(const std::string& name) {
    static const char* const names[] = {"diagnostic", "low", "medium", "high", "critical"};
    for (std::int32_t i = 0; i < 5; ++i)
        if (name == names[i]) return i;
    return 0;
}

}  // namespace

// "gt" and any text not listed here both give Op::gt.
AgentService::Op AgentService::parseOp(const std::string& op) {
    if (op == "ge") return Op::ge;
    if (op == "lt") return Op::lt;
    if (op == "le") return Op::le;
    if (op == "eq") return Op::eq;
    if (op == "ne") return Op::ne;
    return Op::gt;
}

// NaN makes every comparison false but "ne".
bool AgentService::conditionHolds(Op op, double v, double t) {
    switch (op) {
    case Op::gt: return v > t;
    case Op::ge: return v >= t;
    case Op::lt: return v < t;
    case Op::le: return v <= t;
    case Op::eq: return v == t;
    case Op::ne: return !(v == t);
    }
    return false;
}

// Returns as soon as the run is admitted or refused. An accepted reply carries the run id but says
// nothing about how the run ends, and the completion callback ignores the result.
AgentRunOutcome AgentService::startManual(const std::string& name, const std::string& input, const std::string& by,
                                          const std::string& byRole) {
    AgentRunRequest request;
    request.agent = name;
    request.trigger = {{"kind", "manual"}, {"by", by}};
    request.requestedBy = by;
    request.starterRole = byRole;
    request.countsTowardTriggerCap = false;
    request.deferAdmission = false;
    // The id is read from this cell once runAsync has returned. Shared ownership lets the request
    // keep the cell after this function is gone; the id stays 0 if nothing is stored.
    auto cell = std::make_shared<std::atomic<std::int64_t>>(0);
    request.runIdCell = cell;
    json data{{"event", "manual"}, {"startedBy", by}};
    if (!input.empty()) data["input"] = input;
    request.userMessage = fenceTriggerData("A person started this run by hand.", data);
    if (auto refusal = runAsync(std::move(request), [](AgentRunOutcome) {})) return *refusal;
    AgentRunOutcome accepted;
    accepted.ok = true;
    accepted.outcome = services::Outcome::Accepted;
    accepted.runId = cell->load();
    return accepted;
}

// Starts each schedule agent whose cron expression matches the given minute. The agent name and
// the minute form a key, so a second tick within the same minute does not start the agent again.
void AgentService::tickSchedules(const std::tm& minute) {
    if (stopping_.load()) return;
    const std::vector<AgentDefinition> agents = copyDefinitions(AgentTriggerKind::schedule);
    if (agents.empty()) return;
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M", &minute);
    const std::string minuteKey = buffer;
    for (const AgentDefinition& d : agents) {
        if (!reporting::CronExpression::parse(d.trigger.cron).matches(minute)) continue;
        {
            // Looking up and inserting the key is one step under the lock, so two overlapping
            // ticks cannot both start the agent. The lock is released before the request is built.
            const std::lock_guard lock(admissionMutex_);
            if (firedScheduleKeys_.size() > kMaxFiredScheduleKeys) firedScheduleKeys_.clear();
            if (!firedScheduleKeys_.insert(d.name + "|" + minuteKey).second) continue;
        }
        AgentRunRequest request;
        request.agent = d.name;
        request.trigger = {{"kind", "schedule"}, {"cron", d.trigger.cron}, {"minute", minuteKey}};
        request.userMessage = fenceTriggerData(
            "This run is scheduled.", json{{"event", "schedule"}, {"cron", d.trigger.cron}, {"localTime", minuteKey}});
        (void)runAsync(std::move(request), [](AgentRunOutcome) {});
    }
}

// Matches one alarm event against the agents that listen for its kind; kinds other than raised and
// cleared are ignored. An empty tag prefix or minimum priority in the trigger means no filter.
void AgentService::onAlarm(notifications::AlarmEventKind kind, const notifications::AlarmContext& alarm) {
    if (stopping_.load()) return;
    AgentTriggerKind triggerKind{};
    std::string event;
    if (kind == notifications::AlarmEventKind::Raised) {
        triggerKind = AgentTriggerKind::alarmRaised;
        event = "alarmRaised";
    } else if (kind == notifications::AlarmEventKind::Cleared) {
        triggerKind = AgentTriggerKind::alarmCleared;
        event = "alarmCleared";
    } else {
        return;
    }
    const std::vector<AgentDefinition> agents = copyDefinitions(triggerKind);
    for (const AgentDefinition& d : agents) {
        if (!d.trigger.tagPrefix.empty() && !tagPathHasPrefix(alarm.tagPath, d.trigger.tagPrefix)) continue;
        // Both sides use ranks 0 to 4: a minimum of "high" is 3, so a medium alarm (2) is skipped
        // and a critical one (4) passes.
        if (!d.trigger.minPriority.empty() && alarm.priority < priorityRank(d.trigger.minPriority)) continue;
        AgentRunRequest request;
        request.agent = d.name;
        request.trigger = {{"kind", event}, {"alarmId", alarm.alarmId}, {"tag", alarm.tagPath}};
        request.alarmId = alarm.alarmId;
        // The timestamp makes a later raise of the same alarm a new key, and the event name keeps
        // raise and clear apart.
        request.duplicateKey = d.name + "|" + event + "|" + alarm.alarmId + "@" + alarm.timestamp;
        request.userMessage = fenceTriggerData(
            std::string("An alarm ") + (triggerKind == AgentTriggerKind::alarmRaised ? "was raised." : "cleared."),
            alarmTriggerData(event, alarm));
        (void)runAsync(std::move(request), [](AgentRunOutcome) {});
    }
}

// Fires when a condition turns from false to true, not while it stays true. With "gt 50" and the
// values 60, 40, 55, 58, the first only primes the watch, 40 re-arms it, 55 fires and 58 does
// nothing.
void AgentService::onTagChange(const std::string& tag, double value, std::int64_t at) {
    if (stopping_.load()) return;
    struct Fire {
        std::string agent;
        std::string op;
        double threshold;
    };
    // Matches are gathered under the lock and started after it is released, so building requests
    // and admitting runs does not hold up other tag changes.
    std::vector<Fire> fire;
    {
        const std::lock_guard lock(conditionMutex_);
        const auto watchers = watches_.find(tag);
        if (watchers == watches_.end()) return;
        for (Watch& w : watchers->second) {
            const bool c = conditionHolds(w.op, value, w.value);
            ConditionState& state = *w.state;
            // A first value has nothing to compare with, and a condition that already held cannot
            // become true, so both cases only record the new state.
            if (!state.primed || state.last) {
                state.primed = true;
                state.last = c;
                continue;
            }
            state.last = c;
            // Times are in nanoseconds: a hold-off of 30 s is 30000000000. lastFired 0 means not
            // fired yet. A rise inside the hold-off is recorded but not fired, so the condition
            // must turn false and true again before it can fire.
            if (c && (state.lastFired == 0 || at - state.lastFired >= std::int64_t{w.holdOffSec} * 1000000000LL)) {
                state.lastFired = at;
                fire.push_back(Fire{w.agent, w.opText, w.value});
            }
        }
    }
    for (const Fire& f : fire) {
        // The model reads the threshold as text, so 50 with "gt" becomes "gt 50.000000"; the
        // trigger record below keeps the number.
        const std::string threshold = sixDecimals(f.threshold);
        AgentRunRequest request;
        request.agent = f.agent;
        request.trigger = {{"kind", "tagCondition"}, {"tag", tag}, {"op", f.op}, {"value", f.threshold}};
        json data{{"event", "tagCondition"}, {"tag", tag}, {"condition", f.op + " " + threshold}};
        // JSON has no NaN or infinity, so such a value is sent as null. NaN can get here through
        // "ne".
        data["currentValue"] = std::isfinite(value) ? json(value) : json(nullptr);
        request.userMessage = fenceTriggerData("A tag condition became true.", data);
        (void)runAsync(std::move(request), [](AgentRunOutcome) {});
    }
}

// Returns true once the run is admitted; the note then arrives through the reply. The declines
// before runAsync return false without calling the reply. Each call adds to one of two counters,
// rcaDeclined or rcaStarted.
bool AgentService::startRca(const notifications::RcaRequest& rca, RcaReply reply) {
    const auto decline = [&](const std::string& reason) {
        liveCounters_.rcaDeclined.fetch_add(1);
        spdlog::debug("[AgentService] Vyra RCA for alarm '{}' declined: {}", rca.alarm.alarmId, reason);
        return false;
    };
    if (stopping_.load()) return decline("stopping");
    const std::optional<AgentDefinition> d = find(rca.agent);
    if (!d || !d->valid || !d->enabled) return decline("no such enabled agent");
    if (!d->hasOutput(AgentOutput::notificationEnrichment))
        return decline("the agent has no notificationEnrichment output");
    // A wait of 300 becomes 120 and a negative one becomes 0. The trigger record keeps the number
    // as requested.
    const std::int64_t waitSec = std::clamp<std::int64_t>(rca.waitSec, 0, kMaxRcaWaitSec);
    AgentRunRequest request;
    request.agent = d->name;
    request.trigger = {{"kind", "alarmRca"}, {"alarmId", rca.alarm.alarmId}, {"tag", rca.alarm.tagPath}, {"waitSec", rca.waitSec}};
    request.alarmId = rca.alarm.alarmId;
    request.userMessage = fenceTriggerData("An alarm was raised and its notification is waiting for your note.",
                                           alarmTriggerData("alarmRaised", rca.alarm));
    request.extraInstructions = kRcaPrompt;
    request.duplicateKey = d->name + "|alarmRca|" + rca.alarm.alarmId + "@" + rca.alarm.timestamp;
    // The run may last two seconds longer than the clamped wait: 10 gives 12, and the range is 2
    // to 122.
    request.timeoutSec = static_cast<std::int32_t>(waitSec + 2);
    // The reply moves into the callback because the run ends after this function has returned. It
    // is called for a failed run too, with an empty note, so the waiting side still gets an
    // answer.
    auto refusal = runAsync(std::move(request), [reply = std::move(reply)](AgentRunOutcome outcome) {
        std::string note;
        if (outcome.ok) {
            // The last matching output wins; if that one has no text, the note is empty even when
            // an earlier one had some.
            for (const json& entry : outcome.outputs) {
                if (!entry.is_object() || entry.value("kind", std::string()) != "notificationEnrichment") continue;
                const auto text = entry.find("text");
                note = text != entry.end() && text->is_string() ? text->get<std::string>() : std::string();
            }
        }
        reply(std::move(note));
    });
    if (refusal) return decline(refusal->code);
    liveCounters_.rcaStarted.fetch_add(1);
    return true;
}

}  // namespace arvane::ai::agents
