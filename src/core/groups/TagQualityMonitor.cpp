/*
 * Checks incoming tag values against per-tag policies, lowers the quality of implausible ones and
 * keeps a matching alarm in step. Samples enter through onTagChange, which judges range and rate
 * at once, while a background thread calls sweep to find values that have stopped changing. Both
 * paths update the tag's entry in a shared table under stateMutex_, release it, and then report
 * the verdict and sync the alarm. Where both are needed, alarmMutex_ is taken before stateMutex_,
 * and lifecycleMutex_ guards starting and stopping the thread. The sweep thread exists only once
 * the monitor is started and some policy has a stuck limit.
 */
#include "core/groups/TagQualityMonitor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/tags/TagManager.h"

namespace arvane::core {

namespace {

TimePoint systemNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool alarmEnabled(const QualityPolicy& policy) { return policy.alarm && policy.alarm->enabled; }

// The fallback of 1 equals the initial reportedPriority of an entry.
std::int32_t alarmPriority(const QualityPolicy& policy) { return policy.alarm ? policy.alarm->priority : 1; }

// The monitor may only lower: Uncertain over Good, Bad over Good or Uncertain.
bool lowers(TagQuality current, TagQuality target) {
    if (target == TagQuality::Uncertain) return current == TagQuality::Good;
    if (target == TagQuality::Bad) return current == TagQuality::Good || current == TagQuality::Uncertain;
    // Any other target is refused, so this check cannot let a quality be raised to Good.
    return false;
}

}  // namespace

TagQualityMonitor::TagQualityMonitor(TagManager* tagManager, Clock clock)
    : tagManager_(tagManager), clock_(std::move(clock)) {}

// The thread has to be joined before the members go. clock_ is declared after sweeper_ and so is
// destroyed first, while sweepLoop could still be calling it.
TagQualityMonitor::~TagQualityMonitor() { stop(); }

// sweepLoop reads this plain integer without a lock, so writing it while the thread runs would be
// a data race.
void TagQualityMonitor::setSweepPeriod(std::int64_t periodMs) { sweepPeriodMs_ = periodMs; }

std::size_t TagQualityMonitor::policyCount() const {
    std::lock_guard state(stateMutex_);
    return table_.size();
}

// Swaps in a whole new table, carrying over the runtime state of tags that stay. Raised alarms of
// dropped tags are cleared, the remaining ones are synced with their new policy, and the sweeper
// is started if the new table calls for it.
void TagQualityMonitor::replacePolicies(std::unordered_map<std::string, QualityPolicy> policies) {
    std::vector<std::string> recheck;
    {
        std::lock_guard alarmGuard(alarmMutex_);
        std::vector<std::string> removal;
        {
            std::lock_guard state(stateMutex_);
            std::unordered_map<std::string, Entry> next;
            next.reserve(policies.size());
            for (auto& [path, policy] : policies) {
                if (!policy.hasChecks()) continue;
                Entry entry;
                // Copying the old entry keeps the last value, the stuck timer and the alarm state.
                // Without it, each application would restart the stuck timing and forget that an
                // alarm is up.
                if (const auto old = table_.find(path); old != table_.end()) entry = old->second;
                entry.policy = std::move(policy);
                // A raised alarm is rechecked even if the new policy turns alarms off, because the
                // sync is what clears it.
                if (alarmEnabled(entry.policy) || entry.alarmRaised) recheck.push_back(path);
                next.insert_or_assign(path, std::move(entry));
            }
            for (const auto& [path, entry] : table_) {
                if (entry.alarmRaised && next.count(path) == 0) removal.push_back(path);
            }
            table_.swap(next);
        }
        IPlausibilityAlarms* alarms = alarms_.load();
        // stateMutex_ is already released here, but alarmMutex_ is still held, so no other thread
        // can raise an alarm through the sync between the swap and these clears.
        if (tagManager_ != nullptr && alarms != nullptr) {
            for (const auto& path : removal) alarms->clearPlausibilityAlarm(path, "plausibility checks removed from the tag");
        }
    }
    for (const auto& path : recheck) syncPlausibilityAlarm(path);
    std::lock_guard lifecycle(lifecycleMutex_);
    ensureSweeperLocked();
}

void TagQualityMonitor::start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    // Remembered even if no thread is started now, so that a later replacePolicies that brings the
    // first stuck limit can start it.
    running_ = true;
    ensureSweeperLocked();
}

void TagQualityMonitor::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    running_ = false;
    if (!sweeper_.joinable()) return;
    sweeper_.request_stop();
    // Joining under lifecycleMutex_ keeps start and replacePolicies from creating a second sweeper
    // meanwhile. sweepLoop must therefore not take that mutex itself, or the join would wait
    // forever.
    sweeper_.join();
    sweeper_ = std::jthread();
    spdlog::info("[TagQualityMonitor] stuck sweep stopped");
}

// The caller must hold lifecycleMutex_. A sweeper that already runs is left alone, even if the new
// table has no stuck limits; only stop ends it.
void TagQualityMonitor::ensureSweeperLocked() {
    if (!running_ || sweeper_.joinable()) return;
    bool anyStuckLimit = false;
    {
        std::lock_guard state(stateMutex_);
        anyStuckLimit = std::any_of(table_.begin(), table_.end(),
                                    [](const auto& entry) { return entry.second.policy.stuckAfterSec.has_value(); });
    }
    if (!anyStuckLimit) {
        spdlog::debug("[TagQualityMonitor] no stuckAfterSec limits \xE2\x80\x94 sweep thread not started");
        return;
    }
    sweeper_ = std::jthread([this](std::stop_token token) { sweepLoop(std::move(token)); });
    spdlog::info("[TagQualityMonitor] stuck sweep started");
}

void TagQualityMonitor::sweepLoop(std::stop_token token) {
    constexpr std::int64_t kSliceMs = 50;
    while (!token.stop_requested()) {
        // Sleeping in short slices lets a stop request be noticed after about 50 ms instead of a
        // full period. A period of 120 ms is slept as 50, 50 and 20.
        for (std::int64_t remaining = sweepPeriodMs_; remaining >= 1;) {
            const std::int64_t slice = std::min(kSliceMs, remaining);
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            if (token.stop_requested()) return;
            remaining -= slice;
        }
        // An exception leaving the thread function would terminate the process, so a failed pass
        // is logged and the next one runs as usual.
        try {
            sweep(clock_ ? clock_() : systemNowNs());
        } catch (const std::exception& e) {
            spdlog::error("[TagQualityMonitor] sweep failed: {}", e.what());
        } catch (...) {
            spdlog::error("[TagQualityMonitor] sweep failed: unknown error");
        }
    }
}

void TagQualityMonitor::sweep(TimePoint now) {
    std::vector<std::string> stuck;
    {
        // Entries are marked under the lock and only their paths are carried out of it, because
        // the table may be replaced before the reports are made.
        std::lock_guard state(stateMutex_);
        for (auto& [path, entry] : table_) {
            if (!entry.hasSample || entry.stuckFlagged || !isStuck(entry.lastChangeTime, now, entry.policy)) continue;
            entry.stuckFlagged = true;
            // An out-of-range condition outranks stuck and is kept, so the alarm goes on naming
            // the range problem while the stuck flag is still set.
            if (entry.condition != PlausibilityVerdict::OutOfRange) entry.condition = PlausibilityVerdict::Stuck;
            stuck.push_back(path);
        }
    }
    for (const auto& path : stuck) {
        reportVerdict(path, PlausibilityVerdict::Stuck);
        syncPlausibilityAlarm(path);
    }
}

void TagQualityMonitor::onTagChange(const TagChangeEvent& event) {
    // Samples that are not Good, quality-only events and commanded writes leave the entry
    // untouched, so they neither restart the stuck timer nor serve as the base for a rate check.
    if (event.quality != TagQuality::Good || event.qualityOnly || event.commanded) return;
    PlausibilityVerdict verdict = PlausibilityVerdict::Plausible;
    bool checkAlarm = false;
    bool stillStuck = false;
    {
        std::lock_guard state(stateMutex_);
        const auto it = table_.find(event.fullPath);
        if (it == table_.end()) return;
        const auto number = tagValueAsNumber(event.value);
        if (!number) return;
        Entry& entry = it->second;
        const QualityPolicy& policy = entry.policy;
        if (policy.min || policy.max || policy.maxRatePerSec) {
            // Must run before the entry is updated below, since it needs the previous value and
            // time. The new value becomes the base even when it is implausible: after 10 and then
            // 500, the next sample is compared with 500.
            verdict = checkPlausibility(entry.hasSample ? entry.lastValue : std::nullopt, entry.lastSampleTime,
                                        event.value, event.timestamp, policy);
        }
        // NaN never equals itself, so it always restarts the stuck timer.
        if (!(entry.hasSample && entry.lastValue && *number == *entry.lastValue)) {
            entry.stuckFlagged = false;
            entry.lastChangeTime = event.timestamp;
        }
        entry.lastSampleTime = event.timestamp;
        entry.hasSample = true;
        entry.lastValue = number;
        if (verdict != PlausibilityVerdict::Plausible) {
            entry.condition = verdict;
        } else {
            // The flag survives only when the value did not change, so a plausible repeat of a
            // frozen value stays Stuck and a changed one becomes Plausible.
            entry.condition = entry.stuckFlagged ? PlausibilityVerdict::Stuck : PlausibilityVerdict::Plausible;
        }
        checkAlarm = alarmEnabled(policy) || entry.alarmRaised;
        stillStuck = entry.stuckFlagged;
    }
    // A Good commit of a value still stuck (a device back from a failure with
    // the same frozen value) does not end the stuck verdict.
    if (verdict == PlausibilityVerdict::Plausible && stillStuck) verdict = PlausibilityVerdict::Stuck;
    // Both calls happen after stateMutex_ is released. That mutex is not recursive, so a tag
    // manager that called back into onTagChange on this thread would otherwise deadlock.
    if (verdict != PlausibilityVerdict::Plausible) reportVerdict(event.fullPath, verdict);
    if (checkAlarm) syncPlausibilityAlarm(event.fullPath);
}

void TagQualityMonitor::reportVerdict(const std::string& path, PlausibilityVerdict verdict) {
    if (tagManager_ == nullptr) return;
    const TagQuality target = verdictQuality(verdict);
    const auto current = tagManager_->readTag(path);
    // A tag the manager cannot read gets no verdict, as there is no current quality to compare
    // with.
    if (!current) return;
    if (!lowers(current->quality, target)) {
        spdlog::debug("[TagQualityMonitor] '{}' \xE2\x80\x94 {} (quality {} kept)", path, verdictReason(verdict),
                      qualityName(current->quality));
        return;
    }
    spdlog::warn("[TagQualityMonitor] '{}' \xE2\x80\x94 {} (quality \xE2\x86\x92 {})", path, verdictReason(verdict),
                 target == TagQuality::Bad ? "Bad" : "Uncertain");
    tagManager_->setQuality(path, target);
}

bool TagQualityMonitor::syncPlausibilityAlarm(const std::string& path) {
    const bool raised = syncPlausibilityAlarmOnce(path);
    // Evaluation may have been switched off while the alarm was being raised.
    if (raised && !tagManager_->isAlarmEvalEnabled(path)) syncPlausibilityAlarmOnce(path);
    return raised;
}

bool TagQualityMonitor::syncPlausibilityAlarmOnce(const std::string& path) {
    IPlausibilityAlarms* alarms = alarms_.load();
    if (tagManager_ == nullptr || alarms == nullptr) return false;
    const bool evaluationEnabled = tagManager_->isAlarmEvalEnabled(path);
    // Held through the call to the alarm manager, so raises and clears reach it in the order in
    // which the entries changed. It is recursive, so a callback on the same thread can enter
    // again.
    std::lock_guard alarmGuard(alarmMutex_);
    std::unique_lock state(stateMutex_);
    const auto it = table_.find(path);
    // The policy was removed in the meantime; replacePolicies deals with an alarm that was still
    // up.
    if (it == table_.end()) return false;
    Entry& entry = it->second;
    const std::int32_t priority = alarmPriority(entry.policy);
    const auto record = [&entry, priority] {
        entry.reportedCondition = entry.condition;
        entry.reportedPriority = priority;
    };
    if (!alarmEnabled(entry.policy)) {
        if (!entry.alarmRaised) return false;
        entry.alarmRaised = false;
        record();
        state.unlock();
        alarms->clearPlausibilityAlarm(path, "alarm when implausible turned off");
        return false;
    }
    const bool shouldBeUp = entry.condition != PlausibilityVerdict::Plausible && evaluationEnabled;
    // An alarm that is already up is sent again only when its condition or priority differs from
    // what was last reported, so a run of out-of-range samples causes one call rather than one per
    // sample.
    if (shouldBeUp && (!entry.alarmRaised || entry.condition != entry.reportedCondition ||
                       priority != entry.reportedPriority)) {
        entry.alarmRaised = true;
        record();
        // Copied while the lock is held, because another sample may change the entry once it is
        // released.
        const PlausibilityVerdict condition = entry.condition;
        state.unlock();
        alarms->evaluatePlausibility(path, priority, path + " implausible: " + verdictReason(condition));
        return true;
    }
    if (!shouldBeUp && entry.alarmRaised) {
        entry.alarmRaised = false;
        record();
        state.unlock();
        // The note stays empty when the value itself became plausible; a text is given only when
        // switched-off evaluation is the cause.
        alarms->clearPlausibilityAlarm(path, evaluationEnabled ? "" : "alarm evaluation disabled on the tag");
    }
    return false;
}

}  // namespace arvane::core
