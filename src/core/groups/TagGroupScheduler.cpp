/*
 * Runs the scan loop: a thread repeats passes, and a pass refreshes the driven groups, takes the
 * due tags from the per-rate buckets, hands them to the listeners and then looks for values gone
 * stale. slots_ records where a scheduled tag sits in buckets_, and placeLocked and unplaceLocked
 * change the two together. The schedule and the assignments are read under lock_, but listeners
 * and the tag manager are called after it is released. The staleness timers are used outside
 * lock_, so passes must not overlap.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "core/groups/TagGroupManager.h"
#include "core/groups/TagGroupRate.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"

namespace arvane::core {

namespace {

// Caps a sleep, so that changed rates and bindings are noticed soon even when the nearest bucket
// is a minute away.
constexpr auto kMaxSleep = std::chrono::milliseconds(250);
constexpr std::int64_t kNanosPerMs = 1'000'000;

TimePoint systemNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void TagGroupManager::start() {
    // The flag is set before the thread exists, since the loop ends as soon as it reads false. The
    // exchange also makes a second start do nothing.
    if (running_.exchange(true)) return;
    scheduler_ = std::thread([this] { schedulerLoop(); });
    spdlog::info("[TagGroupManager] Scan scheduler started.");
}

// Waits for the pass in progress to finish, so it must not be called on the scheduler thread, for
// instance by a due-tags listener: a thread cannot join itself.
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
            // Tags were due. Their buckets have already moved beyond steadyNow, and the next pass
            // works out how long to sleep.
            if (!deadline) continue;
            sleepFor = std::max(*deadline - steadyNow, std::chrono::steady_clock::duration::zero());
        } catch (const std::exception& e) {
            spdlog::error("[TagGroupManager] Scheduler pass failed: {}", e.what());
            sleepFor = kMaxSleep;
        } catch (...) {
            spdlog::error("[TagGroupManager] Scheduler pass failed.");
            sleepFor = kMaxSleep;
        }
        // The pass may run on a supplied clock but the wait uses the real one, so only the length
        // carries over: a deadline 40 ms after steadyNow gives a 40 ms wait from here.
        const auto wakeAt = std::chrono::steady_clock::now() + sleepFor;
        std::unique_lock guard(lock_);
        wakeup_.wait_until(guard, wakeAt,
                           [&] { return !running_.load() || std::chrono::steady_clock::now() >= wakeAt; });
    }
}

std::optional<TagGroupManager::SteadyTime> TagGroupManager::runPass(SteadyTime steadyNow, TimePoint sysNow) {
    evaluateDrivenGroups();
    SteadyTime deadline{};
    DueLists due;
    const bool scoped = registry_ != nullptr;
    {
        std::lock_guard guard(lock_);
        // The full list costs a copy of each due path, so it is built only if a listener may read
        // it: one without a device, or any listener when there is no registry.
        due = collectDueLocked(steadyNow, deadline, !scoped || unscopedDueListeners_.load() > 0);
    }
    // Tests the flag rather than the lists: a due tag that has no device leaves both empty when
    // the full list was not asked for.
    if (!due.any) {
        evaluateStaleness(sysNow, steadyNow);
        return deadline;
    }
    deliverRateChanges();
    // Taken before the listeners are copied and held until the return, so whoever takes it
    // exclusively cannot get in between the copy and the calls.
    std::shared_lock delivery(notificationLock_);
    std::vector<DueEntry> listeners;
    {
        std::lock_guard guard(listenerLock_);
        listeners = dueTagsListeners_;
    }
    for (const auto& entry : listeners) {
        const std::vector<std::string>* list = &due.all;
        if (entry.device && scoped) {
            const auto it = due.byDevice.find(*entry.device);
            if (it == due.byDevice.end()) continue;
            list = &it->second;
        } else if (due.all.empty()) {
            // Also covers a listener without a device that was added after the lists were built;
            // it is served from a later pass.
            continue;
        }
        try {
            entry.listener(*list);
        } catch (const std::exception& e) {
            spdlog::error("[TagGroupManager] Due-tags listener failed: {}", e.what());
        } catch (...) {
            spdlog::error("[TagGroupManager] Due-tags listener failed.");
        }
    }
    evaluateStaleness(sysNow, steadyNow);
    return std::nullopt;
}

// The tags returned are used up: their buckets move on, so a runPass at the same time does not
// hand them to the listeners.
std::vector<std::string> TagGroupManager::collectDueTags(SteadyTime now) {
    SteadyTime deadline{};
    std::lock_guard guard(lock_);
    return collectDueLocked(now, deadline, true).all;
}

// Visits each rate once: the due buckets hand over their tags, already split
// by device; nothing else is touched.
TagGroupManager::DueLists TagGroupManager::collectDueLocked(SteadyTime now, SteadyTime& deadline, bool wantAll) {
    if (registry_ != nullptr) {
        const std::uint64_t generation = registry_->generation();
        if (generation != bindingsSeen_) {
            bindingsSeen_ = generation;
            resolveDevicesLocked();
        }
    }
    deadline = now + kMaxSleep;
    DueLists lists;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const std::int64_t rate = it->first;
        RateBucket& bucket = it->second;
        // An empty bucket waits out its period, so a tag that takes the rate
        // up again keeps the old phase.
        if (bucket.size == 0 && (!bucket.phased || !(bucket.due > now))) {
            it = buckets_.erase(it);
            continue;
        }
        const auto period = std::chrono::milliseconds(rate);
        if (!bucket.phased) {
            // A new bucket first falls due one full period after the pass that finds it.
            bucket.due = now + period;
            bucket.phased = true;
        } else if (now >= bucket.due) {
            // Moves to the first multiple of the period after now, keeping the phase and merging
            // missed turns into one. With a 100 ms period, due at 1000 and now at 1250, 250 / 100
            // + 1 = 3 periods are added and the next turn is 1300.
            bucket.due += period * ((now - bucket.due) / period + 1);
            lists.any = true;
            for (const auto& [device, tags] : bucket.byDevice) {
                if (wantAll) {
                    for (const std::string* path : tags) lists.all.push_back(*path);
                }
                if (device.empty()) continue;
                auto& mine = lists.byDevice[device];
                mine.reserve(mine.size() + tags.size());
                for (const std::string* path : tags) mine.push_back(*path);
            }
        }
        if (bucket.due < deadline) deadline = bucket.due;
        ++it;
    }
    return lists;
}

// Files a tag under its rate, or takes it off the schedule when the rate is 0 or less. An
// unchanged rate returns before the device is looked up, so a change of device needs unplaceLocked
// first. The argument must not be the key held in slots_, which unplaceLocked destroys while the
// name is still needed here.
void TagGroupManager::placeLocked(const std::string& normalised, std::int64_t rate) {
    if (const auto it = slots_.find(normalised); it != slots_.end()) {
        if (it->second.rate == rate) return;
        unplaceLocked(normalised);
    }
    if (rate <= 0) return;
    std::string device = registry_ != nullptr ? registry_->deviceForTag(normalised) : std::string{};
    const auto slot = slots_.emplace(normalised, Slot{rate, std::move(device), 0}).first;
    RateBucket& bucket = buckets_[rate];
    auto& list = bucket.byDevice[slot->second.device];
    slot->second.index = list.size();
    list.push_back(&slot->first);
    ++bucket.size;
}

// Fills the gap with the last tag of the list, so no other tag shifts. With a, b, c at 0, 1, 2,
// removing a puts c at 0, sets c's index to 0 and drops the tail. A bucket left empty stays for
// collectDueLocked to keep or erase.
void TagGroupManager::unplaceLocked(const std::string& normalised) {
    const auto it = slots_.find(normalised);
    if (it == slots_.end()) return;
    const Slot& slot = it->second;
    RateBucket& bucket = buckets_.at(slot.rate);
    const auto listIt = bucket.byDevice.find(slot.device);
    auto& list = listIt->second;
    const std::string* moved = list.back();
    list[slot.index] = moved;
    if (moved != &it->first) slots_.find(*moved)->second.index = slot.index;
    list.pop_back();
    if (list.empty()) bucket.byDevice.erase(listIt);
    --bucket.size;
    slots_.erase(it);
}

// After the bindings changed: moves the tags whose device is no longer the
// one they are filed under.
void TagGroupManager::resolveDevicesLocked() {
    // Collected as copies first, because moving a tag erases and inserts in slots_, which would
    // break the loop over it.
    std::vector<std::pair<std::string, std::int64_t>> moved;
    for (const auto& [path, slot] : slots_) {
        if (registry_->deviceForTag(path) != slot.device) moved.emplace_back(path, slot.rate);
    }
    for (const auto& [path, rate] : moved) {
        unplaceLocked(path);
        placeLocked(path, rate);
    }
}

// A tag bound at an earlier look still counts while it is in deviceTagsSeen_, so its value can go
// Stale after its device is gone. Without a registry every tag counts.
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
        const std::uint64_t generation = registry_ != nullptr ? registry_->generation() : 0;
        // The kept pointers lead into assignments_, so code that removes entries there must also
        // clear stalenessTagsValid_ under lock_. Group settings and rates are not kept; the loop
        // below looks them up afresh.
        if (!stalenessTagsValid_ || stalenessRegistry_ != registry_ || stalenessRegistryGeneration_ != generation) {
            stalenessTags_.clear();
            for (const auto& [path, groupName] : assignments_) {
                if (isPolledDeviceDataLocked(path)) {
                    stalenessTags_.emplace_back(&path, &groupName);
                    continue;
                }
                if (notPolledReported_.insert(path).second) {
                    spdlog::debug(
                        "[TagGroupManager] Tag '{}' is not polled device data \xE2\x80\x94 skipping staleness "
                        "evaluation.",
                        path);
                }
                // A tag no device feeds has nothing to go stale; it is only
                // visited to lift a Stale mark left from when one did.
                std::lock_guard marks(staleMarkLock_);
                if (staleMarks_.count(path) != 0) notPolled.push_back(path);
            }
            stalenessRegistry_ = registry_;
            stalenessRegistryGeneration_ = generation;
            stalenessTagsValid_ = true;
        }
        for (const auto& [path, groupName] : stalenessTags_) {
            const TagGroup& group = groupNamedLocked(*groupName);
            if (!group.enabled) {
                disabled.push_back(*path);
                continue;
            }
            const std::int64_t rate = rateLocked(*path, group);
            if (group.staleMultiplier > 0 && rate > 0) candidates.emplace_back(*path, rate * group.staleMultiplier);
        }
    }
    lastStaleEvaluation_ = steadyNow;

    const bool maintenance = !disabled.empty() || !notPolled.empty();
    // Small sets are checked on every pass; larger ones are spaced out by the interval chosen
    // here.
    if (assignedCount <= largeScheduleThreshold_) {
        staleEvaluationIntervalMs_ = 0;
    } else if (candidates.empty()) {
        staleEvaluationIntervalMs_ = maintenance ? 100 : 500;
    } else {
        std::int64_t smallest = candidates.front().second;
        for (const auto& candidate : candidates) smallest = std::min(smallest, candidate.second);
        // A quarter of the shortest window, kept between 10 and 500 ms: a 3000 ms window is cut to
        // 2000 and gives 500, while a 20 ms window gives 5, raised to 10.
        std::int64_t interval = std::max<std::int64_t>(std::min<std::int64_t>(smallest, 2000) / 4, 10);
        if (maintenance) interval = std::min<std::int64_t>(interval, 100);
        staleEvaluationIntervalMs_ = interval;
    }

    for (const auto& path : disabled) {
        // Written once per change of quality rather than at every pass, so a
        // disabled group does not flood subscribers with identical events.
        // A failure (Bad) says more than an old value (Stale): Stale never hides it.
        const auto sample = tagManager_->readTag(path);
        if (sample && sample->quality != TagQuality::Stale && sample->quality != TagQuality::Bad)
            tagManager_->setQuality(path, TagQuality::Stale);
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
        // A tag with no recorded read has no age to judge and keeps its quality.
        if (!last) continue;
        // A 1000 ms rate with a multiplier of 3 allows 3000 ms; an age of exactly 3000 ms is still
        // in time.
        if (sysNow - *last > windowMs * kNanosPerMs) {
            if (sample->quality == TagQuality::Stale || sample->quality == TagQuality::Bad) continue;
            spdlog::debug("[TagGroupManager] Tag '{}' had no update within its stale window \xE2\x80\x94 marking Stale.",
                          path);
            tagManager_->setQuality(path, TagQuality::Stale);
            const TimePoint now = systemClock_ ? systemClock_() : systemNowNs();
            std::lock_guard guard(staleMarkLock_);
            // The clock is read again after the write, so a read that came in during the pass does
            // not count as recovery. With the pass at 5000 and the mark at 5020, a read at 5010
            // leaves the tag Stale. The maximum covers a pass time ahead of the clock.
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
        // Being inside the window is not enough, as a longer window could cause that without new
        // data; the read must be later than the mark.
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
