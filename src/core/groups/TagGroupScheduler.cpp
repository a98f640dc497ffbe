#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "core/groups/TagGroupManager.h"
#include "core/groups/TagGroupRate.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"

namespace arvane::core {

namespace {

constexpr auto kMaxSleep = std::chrono::milliseconds(250);
constexpr auto kLargeRebuildEvery = std::chrono::nanoseconds(4'999'999'999);
constexpr std::int64_t kNanosPerMs = 1'000'000;

TimePoint systemNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void TagGroupManager::setClocksForTest(SteadyClock steady, SystemClock system) {
    steadyClock_ = std::move(steady);
    systemClock_ = std::move(system);
}

void TagGroupManager::start() {
    if (running_.exchange(true)) return;
    scheduler_ = std::thread([this] { schedulerLoop(); });
    spdlog::info("[TagGroupManager] Scan scheduler started.");
}

void TagGroupManager::stop() {
    if (!running_.exchange(false)) return;
    {
        // Taking the lock orders the flag before the sleeper's predicate check.
        std::lock_guard guard(lock_);
    }
    wakeup_.notify_all();
    if (scheduler_.joinable()) scheduler_.join();
    spdlog::info("[TagGroupManager] Scan scheduler stopped.");
}

void TagGroupManager::schedulerLoop() {
    while (running_.load()) {
        const SteadyTime steadyNow = steadyClock_ ? steadyClock_() : std::chrono::steady_clock::now();
        const TimePoint sysNow = systemClock_ ? systemClock_() : systemNowNs();
        std::chrono::steady_clock::duration sleepFor{};
        try {
            const auto deadline = runPass(steadyNow, sysNow);
            if (!deadline) continue;
            sleepFor = std::max(*deadline - steadyNow, std::chrono::steady_clock::duration::zero());
        } catch (const std::exception& e) {
            spdlog::error("[TagGroupManager] Scheduler pass failed: {}", e.what());
            sleepFor = kMaxSleep;
        } catch (...) {
            spdlog::error("[TagGroupManager] Scheduler pass failed.");
            sleepFor = kMaxSleep;
        }
        const auto wakeAt = std::chrono::steady_clock::now() + sleepFor;
        std::unique_lock guard(lock_);
        wakeup_.wait_until(guard, wakeAt,
                           [&] { return !running_.load() || std::chrono::steady_clock::now() >= wakeAt; });
    }
}

std::optional<TagGroupManager::SteadyTime> TagGroupManager::runPass(SteadyTime steadyNow, TimePoint sysNow) {
    evaluateDrivenGroups();
    SteadyTime deadline{};
    std::vector<std::string> due;
    {
        std::lock_guard guard(lock_);
        due = collectDueLocked(steadyNow, deadline);
    }
    if (due.empty()) {
        evaluateStaleness(sysNow, steadyNow);
        return deadline;
    }
    deliverRateChanges();
    std::shared_lock delivery(notificationLock_);
    std::vector<DueTagsListener> listeners;
    {
        std::lock_guard guard(listenerLock_);
        listeners.reserve(dueTagsListeners_.size());
        for (const auto& entry : dueTagsListeners_) listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners) {
        try {
            listener(due);
        } catch (const std::exception& e) {
            spdlog::error("[TagGroupManager] Due-tags listener failed: {}", e.what());
        } catch (...) {
            spdlog::error("[TagGroupManager] Due-tags listener failed.");
        }
    }
    evaluateStaleness(sysNow, steadyNow);
    return std::nullopt;
}

std::vector<std::string> TagGroupManager::collectDueTags(SteadyTime now) {
    SteadyTime deadline{};
    std::lock_guard guard(lock_);
    return collectDueLocked(now, deadline);
}

std::vector<std::string> TagGroupManager::collectDueLocked(SteadyTime now, SteadyTime& deadline) {
    if (assignments_.size() <= largeScheduleThreshold_ || scheduleDirty_ || now - lastRebuild_ > kLargeRebuildEvery) {
        rebuildScheduleLocked(now);
        scheduleDirty_ = false;
        lastRebuild_ = now;
    }
    deadline = now + kMaxSleep;
    std::vector<std::int64_t> dueRates;
    for (auto& [rate, due] : rateBuckets_) {
        if (now >= due) {
            dueRates.push_back(rate);
            const auto period = std::chrono::milliseconds(rate);
            due += period * ((now - due) / period + 1);
        }
        if (due < deadline) deadline = due;
    }
    std::vector<std::string> list;
    for (const std::int64_t rate : dueRates) {
        const auto it = tagsByRate_.find(rate);
        if (it != tagsByRate_.end()) list.insert(list.end(), it->second.begin(), it->second.end());
    }
    return list;
}

void TagGroupManager::rebuildScheduleLocked(SteadyTime now) {
    for (auto& entry : tagsByRate_) entry.second.clear();
    for (const auto& [path, groupName] : assignments_) {
        const std::int64_t rate = rateLocked(path, groupNamedLocked(groupName));
        lastRates_[path] = rate;
        if (rate <= 0) continue;
        rateBuckets_.try_emplace(rate, now + std::chrono::milliseconds(rate));
        tagsByRate_[rate].push_back(path);
    }
    if (lastRates_.size() != assignments_.size()) {
        std::erase_if(lastRates_, [this](const auto& entry) { return assignments_.count(entry.first) == 0; });
    }
    std::erase_if(tagsByRate_, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(rateBuckets_, [this, now](const auto& bucket) {
        return tagsByRate_.count(bucket.first) == 0 && !(bucket.second > now);
    });
}

bool TagGroupManager::isPolledDeviceDataLocked(const std::string& normalised) {
    if (registry_ != nullptr) {
        if (!registry_->deviceForTag(normalised).empty()) {
            deviceTagsSeen_.insert(normalised);
            return true;
        }
        return deviceTagsSeen_.count(normalised) != 0;
    }
    if (undeterminableReported_.insert(normalised).second) {
        spdlog::debug(
            "[TagGroupManager] Tag '{}' value source is undeterminable (no DeviceTagRegistry wired) \xE2\x80\x94 "
            "applying legacy staleness rules.",
            normalised);
    }
    return true;
}

void TagGroupManager::evaluateStaleness(TimePoint sysNow, SteadyTime steadyNow) {
    if (tagManager_ == nullptr) return;
    if (staleEvaluationIntervalMs_ > 0 &&
        steadyNow - lastStaleEvaluation_ < std::chrono::milliseconds(staleEvaluationIntervalMs_)) {
        return;
    }
    std::vector<std::string> notPolled;
    std::vector<std::string> disabled;
    std::vector<std::pair<std::string, std::int64_t>> candidates;
    std::size_t assignedCount = 0;
    {
        std::lock_guard guard(lock_);
        assignedCount = assignments_.size();
        for (const auto& [path, groupName] : assignments_) {
            if (!isPolledDeviceDataLocked(path)) {
                if (notPolledReported_.insert(path).second) {
                    spdlog::debug(
                        "[TagGroupManager] Tag '{}' is not polled device data \xE2\x80\x94 skipping staleness "
                        "evaluation.",
                        path);
                }
                notPolled.push_back(path);
                continue;
            }
            const TagGroup& group = groupNamedLocked(groupName);
            if (!group.enabled) {
                disabled.push_back(path);
                continue;
            }
            const std::int64_t rate = rateLocked(path, group);
            if (group.staleMultiplier > 0 && rate > 0) candidates.emplace_back(path, rate * group.staleMultiplier);
        }
    }
    lastStaleEvaluation_ = steadyNow;

    const bool maintenance = !disabled.empty() || !notPolled.empty();
    if (assignedCount <= largeScheduleThreshold_) {
        staleEvaluationIntervalMs_ = 0;
    } else if (candidates.empty()) {
        staleEvaluationIntervalMs_ = maintenance ? 100 : 500;
    } else {
        std::int64_t smallest = candidates.front().second;
        for (const auto& candidate : candidates) smallest = std::min(smallest, candidate.second);
        std::int64_t interval = std::max<std::int64_t>(std::min<std::int64_t>(smallest, 2000) / 4, 10);
        if (maintenance) interval = std::min<std::int64_t>(interval, 100);
        staleEvaluationIntervalMs_ = interval;
    }

    for (const auto& path : disabled) {
        // Written once per change of quality rather than at every pass, so a
        // disabled group does not flood subscribers with identical events.
        const auto sample = tagManager_->readTag(path);
        if (sample && sample->quality != TagQuality::Stale) tagManager_->setQuality(path, TagQuality::Stale);
    }
    for (const auto& path : notPolled) {
        const auto sample = tagManager_->readTag(path);
        if (!sample || sample->quality != TagQuality::Stale) continue;
        // Only a Stale this evaluation set is ours to lift.
        bool marked = false;
        {
            std::lock_guard guard(staleMarkLock_);
            marked = staleMarks_.erase(path) != 0;
        }
        if (marked) tagManager_->setQuality(path, TagQuality::Good);
    }
    for (const auto& [path, windowMs] : candidates) {
        const auto sample = tagManager_->readTag(path);
        if (!sample) continue;
        const auto last = tagManager_->lastTagReadAt(path);
        if (!last) continue;
        if (sysNow - *last > windowMs * kNanosPerMs) {
            if (sample->quality == TagQuality::Stale) continue;
            spdlog::debug("[TagGroupManager] Tag '{}' had no update within its stale window \xE2\x80\x94 marking Stale.",
                          path);
            tagManager_->setQuality(path, TagQuality::Stale);
            const TimePoint now = systemClock_ ? systemClock_() : systemNowNs();
            std::lock_guard guard(staleMarkLock_);
            staleMarks_[path] = std::max(sysNow, now);
            continue;
        }
        std::optional<TimePoint> mark;
        {
            std::lock_guard guard(staleMarkLock_);
            const auto it = staleMarks_.find(path);
            if (it == staleMarks_.end()) continue;
            if (sample->quality != TagQuality::Stale) {
                // The tag left Stale by another road; an old mark must not lift a later Stale.
                staleMarks_.erase(it);
                continue;
            }
            mark = it->second;
        }
        if (*mark < *last) {
            spdlog::debug(
                "[TagGroupManager] Tag '{}' is being read within its stale window again \xE2\x80\x94 restoring Good.",
                path);
            tagManager_->setQuality(path, TagQuality::Good);
            std::lock_guard guard(staleMarkLock_);
            staleMarks_.erase(path);
        }
    }
}

}  // namespace arvane::core
