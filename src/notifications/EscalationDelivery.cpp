// Carrying out escalation actions: stage deliveries, the root-cause hold and
// the roster e-mail of the AI agents.
#include <spdlog/spdlog.h>

#include "notifications/AlarmNotificationService.h"
#include "notifications/NodePlanning.h"

namespace arvane::notifications {

// Root-cause actions go to startRca; the others are planned into requests and handed to
// deliverStage. Both paths take runMutex_ themselves, and runStep releases it before calling here.
void AlarmNotificationService::executeActions(const std::vector<EscalationAction>& actions,
                                              const AlarmContext& context) {
    if (actions.empty()) return;
    // One configuration and one week time serve the whole batch, so its actions are planned
    // against the same rosters and schedule.
    const NotificationConfig config = notificationConfig();
    const WeekTime week = weekNow();
    for (const EscalationAction& action : actions) {
        // Caught per action, so a stage that fails does not keep the later ones from going out.
        try {
            if (action.kind == EscalationAction::Kind::RootCause) {
                startRca(context, action);
                continue;
            }
            AlarmContext copy = context;
            // The note goes into a copy and only for Notify, so a clear notice carries no note
            // from here.
            if (action.kind == EscalationAction::Kind::Notify) attachRcaNote(copy);
            const StageDelivery plan = planStageDelivery(config, action, copy, week);
            if (plan.status != DispatchOutcome::Dispatched) {
                spdlog::error("[AlarmNotification] Alarm '{}' stage {}: {}", context.alarmId, action.stageIndex,
                              plan.message);
                continue;
            }
            deliverStage(plan.requests, context);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Alarm '{}' stage {} failed: {}", context.alarmId, action.stageIndex,
                          e.what());
        }
    }
}

void AlarmNotificationService::deliverStage(const std::vector<core::notify::DeliveryRequest>& requests,
                                            const AlarmContext& context) {
    std::int32_t total = 0;
    {
        std::lock_guard lock(runMutex_);
        total = registry_.countMessages(context.alarmId, static_cast<std::int32_t>(requests.size()));
    }
    // A repeating policy over a large roster must not turn one alarm into a flood.
    if (total > kMaxMessagesPerRun) {
        // The total already includes this batch. If the cap were 100, a total of 105 after 10
        // requests gives 95 before and 5 still allowed.
        const auto before = total - static_cast<std::int32_t>(requests.size());
        // True for the batch that crosses the cap but not for later ones, so the message is not
        // logged again with every further stage.
        if (before <= kMaxMessagesPerRun)
            spdlog::error("[AlarmNotification] Alarm '{}' reached {} messages; no further messages are sent for it.",
                          context.alarmId, kMaxMessagesPerRun);
        const auto allowed = std::max<std::int32_t>(0, kMaxMessagesPerRun - before);
        for (std::int32_t i = 0; i < allowed && i < static_cast<std::int32_t>(requests.size()); ++i)
            dispatcher_.post(requests[static_cast<std::size_t>(i)]);
        return;
    }
    markStateDirty();
    for (const core::notify::DeliveryRequest& request : requests) dispatcher_.post(request);
}

// Delivers on the caller's thread instead of through the dispatcher's queues, so the result
// reflects what the driver reported. It returns true only when every recipient was reached; error
// may be null.
bool AlarmNotificationService::emailRoster(const std::string& rosterId, const std::string& subject,
                                           const std::string& body, std::string* error) {
    const NotificationConfig config = notificationConfig();
    // Points into the local config copy, which therefore has to stay alive until the roster is
    // resolved.
    const Roster* roster = nullptr;
    for (const auto& r : config.rosters)
        if (r.id == rosterId) {
            roster = &r;
            break;
        }
    if (roster == nullptr) {
        if (error) *error = "No roster named '" + rosterId + "'.";
        return false;
    }
    const RosterResolution resolution =
        resolveRoster(*roster, config.contacts, weekNow(), {core::notify::NotificationChannel::Email});
    if (resolution.recipients.empty()) {
        if (error)
            *error = "Roster '" + rosterId + "' reached nobody by e-mail (" + rosterOutcomeName(resolution.outcome) +
                     ").";
        return false;
    }
    bool ok = true;
    // Holds the first failure only. Later recipients are still tried, and their errors do not
    // replace it.
    std::string kept;
    for (const RosterRecipient& r : resolution.recipients) {
        const core::notify::DeliveryRequest request{core::notify::NotificationChannel::Email, r.contactId, r.address, subject, body};
        core::notify::IDeliveryDriver* driver = nullptr;
        for (core::notify::IDeliveryDriver* d : dispatcher_.drivers())
            if (d->supports(core::notify::NotificationChannel::Email)) {
                driver = d;
                break;
            }
        if (driver == nullptr) {
            ok = false;
            if (kept.empty()) kept = "No delivery driver handles e-mail.";
            continue;
        }
        // Stays false when the driver throws, so an exception counts as a failed delivery.
        bool delivered = false;
        try {
            delivered = driver->deliver(request);
        } catch (...) {
        }
        if (!delivered) {
            ok = false;
            if (kept.empty()) kept = "Delivery to " + r.address + " failed.";
        }
    }
    if (!ok && error) *error = kept;
    return ok;
}

// Asks the AI for a note while the escalation waits at this stage. The stage's deadline is already
// set, so a late or absent answer delays the next stage no longer than that; if no analysis can
// start, the stage is ended at once.
void AlarmNotificationService::startRca(const AlarmContext& context, const EscalationAction& action) {
    RcaStarter starter;
    {
        std::lock_guard lock(hookMutex_);
        // Copied under the lock and called after its release, so hookMutex_ is not held while the
        // starter runs.
        starter = rcaStarter_;
    }
    const auto skip = [&](const char* why) {
        ++rcaSkipped_;
        spdlog::info("[AlarmNotification] Alarm '{}' Vyra RCA stage skipped, no delay ({}).", context.alarmId, why);
        finishRcaStage(context.alarmId, action.stageIndex);
    };
    if (!starter) return skip("no AI runtime");
    auto slot = std::make_shared<RcaSlot>();
    // The completion writes to the slot and leaves pendingRca_ alone. It shares ownership of the
    // slot, so it can still run after the entry is pruned, and a note that arrives before the
    // starter returns is kept there.
    RcaCompletion completion = [slot, shared = shared_](std::string note) {
        {
            std::lock_guard lock(slot->mutex);
            slot->note = std::move(note);
            slot->ready = true;
        }
        std::lock_guard lock(shared->mutex);
        // The service pointer is checked under the shared mutex, because the completion can
        // outlive the service.
        if (shared->service != nullptr) shared->service->wakeWorker();
    };
    bool accepted = false;
    try {
        accepted = starter(RcaRequest{action.agent, context, action.waitSec}, std::move(completion));
    } catch (const std::exception& e) {
        spdlog::error("[AlarmNotification] RCA starter threw for '{}': {}", context.alarmId, e.what());
    } catch (...) {
        spdlog::error("[AlarmNotification] RCA starter threw for '{}'.", context.alarmId);
    }
    if (!accepted) return skip("the AI declined");
    ++rcaStarted_;
    // A later root-cause stage of the same alarm reuses the entry with a new slot; an older
    // completion then writes to a slot that is no longer read here.
    PendingRca& pending = pendingRca_[context.alarmId];
    pending.slot = std::move(slot);
    pending.reported = false;
    pending.stageIndex = action.stageIndex;
    pending.startedAt = now();
    spdlog::info("[AlarmNotification] Alarm '{}' Vyra RCA started (agent '{}', bound {} s).", context.alarmId,
                 action.agent, action.waitSec);
}

// Takes the note if the slot is ready and an empty one otherwise. Later stages read the slot
// again, so a note that missed the first notification can still reach the next.
void AlarmNotificationService::attachRcaNote(AlarmContext& context) {
    const auto it = pendingRca_.find(context.alarmId);
    if (it == pendingRca_.end()) return;
    PendingRca& pending = it->second;
    {
        std::lock_guard lock(pending.slot->mutex);
        context.note = pending.slot->ready ? pending.slot->note : std::string();
    }
    // Counters and log lines cover the first notification after a root-cause stage, not each one.
    if (pending.reported) return;
    pending.reported = true;
    const std::int64_t ms = (now() - pending.startedAt) / 1'000'000;
    if (!context.note.empty()) {
        ++rcaEnriched_;
        spdlog::info("[AlarmNotification] Alarm '{}' notification sent ENRICHED with an Vyra note after {} ms.",
                     context.alarmId, ms);
    } else {
        ++rcaUnenriched_;
        spdlog::info("[AlarmNotification] Alarm '{}' notification sent UNENRICHED after {} ms (bound reached or the "
                     "agent produced no note).",
                     context.alarmId, ms);
    }
}

// Ends a root-cause wait early by moving the deadline to now. With a deadline at 160 s and a note
// at 112 s, the deadline becomes 112 s, and the next Tick advances because it waits only while now
// is less than the deadline.
void AlarmNotificationService::finishRcaStage(const std::string& alarmId, std::int32_t stageIndex) {
    std::lock_guard lock(runMutex_);
    const auto run = registry_.find(alarmId);
    // The alarm may have been acknowledged, cleared or moved to another stage meanwhile; the
    // finished analysis must not shorten that stage's wait.
    if (!run || !run->escalation || run->escalation->phase != EscalationPhase::AwaitingAck ||
        run->escalation->stageIndex != stageIndex)
        return;
    const NotifyTime t = now();
    // Also makes repeated calls harmless: collectFinishedRca comes back until the note is
    // reported, but the deadline is moved only once.
    if (t >= run->escalation->deadline) return;
    registry_.updateEscalation(alarmId, t,
                               {EscalationPhase::AwaitingAck, stageIndex, run->escalation->repeatCount, t});
    markStateDirty();
}

void AlarmNotificationService::collectFinishedRca() {
    for (auto& [alarmId, pending] : pendingRca_) {
        if (pending.reported) continue;
        bool ready = false;
        {
            std::lock_guard lock(pending.slot->mutex);
            // Read under the slot's lock, which is released before finishRcaStage takes runMutex_,
            // so the two are not nested.
            ready = pending.slot->ready;
        }
        if (ready) finishRcaStage(alarmId, pending.stageIndex);
    }
}

void AlarmNotificationService::prunePendingRca() {
    if (pendingRca_.empty()) return;
    std::lock_guard lock(runMutex_);
    // Drops entries whose alarm is gone from the registry. A completion still under way keeps its
    // own reference to the slot.
    std::erase_if(pendingRca_, [&](const auto& entry) { return !registry_.find(entry.first).has_value(); });
}

}  // namespace arvane::notifications
