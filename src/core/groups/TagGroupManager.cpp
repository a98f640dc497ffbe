/*
 * Keeps track of which group each tag belongs to and derives the tag's rate from the group, its
 * lease count and the state of driven groups. Groups, assignments, leases and rates are guarded by
 * lock_, and methods ending in Locked expect it to be held. A changed rate is first queued by
 * noteRateLocked and later handed to listeners by deliverRateChanges, which must be called after
 * lock_ is released. Listener lists and the expression evaluator have locks of their own, so
 * outside code is not called while the tables are locked.
 */
#include "core/groups/TagGroupManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <set>

#include "core/groups/TagGroupRate.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

TagGroupManager::TagGroupManager(Clocks clocks)
    : steadyClock_(std::move(clocks.steady)), systemClock_(std::move(clocks.system)) {}

TagGroupManager::~TagGroupManager() { stop(); }

void TagGroupManager::setExpressionEvaluator(ExpressionEvaluator evaluator) {
    // Declared outside the locked block so that the old evaluator, with whatever it captured, is
    // destroyed only after evaluatorLock_ is free.
    ExpressionEvaluator previous;
    {
        std::lock_guard guard(evaluatorLock_);
        previous = std::exchange(evaluator_, std::move(evaluator));
    }
}

// Falls back from the named group to a configured "default" and then to the built-in one, so there
// is always a result. The reference may point into groups_ and must not outlive the hold on lock_.
const TagGroup& TagGroupManager::groupNamedLocked(const std::string& name) const {
    if (const auto it = groups_.find(name); it != groups_.end()) return it->second;
    if (const auto it = groups_.find("default"); it != groups_.end()) return it->second;
    return builtInDefaultGroup();
}

const TagGroup& TagGroupManager::lookupLocked(const std::string& normalised) const {
    if (const auto a = assignments_.find(normalised); a != assignments_.end()) {
        if (const auto g = groups_.find(a->second); g != groups_.end()) return g->second;
    }
    if (const auto it = groups_.find("default"); it != groups_.end()) return it->second;
    return builtInDefaultGroup();
}

// A tag without an entry in leases_ has a count of zero. A group without an entry in drivenState_,
// either not driven or not yet evaluated, is passed on as fast.
std::int64_t TagGroupManager::rateLocked(const std::string& normalised, const TagGroup& group) const {
    const auto lease = leases_.find(normalised);
    const std::int32_t count = lease == leases_.end() ? 0 : lease->second;
    const auto driven = drivenState_.find(group.name);
    const bool fast = driven == drivenState_.end() || driven->second;
    return rateFor(group, count, fast);
}

std::int64_t TagGroupManager::rateLocked(const std::string& normalised) const {
    return rateLocked(normalised, lookupLocked(normalised));
}

// Places the tag at its current rate on each call, but queues a notice only for a first or
// different rate. Going from 1000 to 1000 queues nothing, while 1000 to 250 queues one change.
void TagGroupManager::noteRateLocked(const std::string& normalised) {
    const std::int64_t rate = rateLocked(normalised);
    placeLocked(normalised, rate);
    const auto [it, inserted] = lastRates_.try_emplace(normalised, rate);
    if (!inserted && it->second == rate) return;
    it->second = rate;
    pendingRateChanges_.emplace_back(normalised, rate);
}

void TagGroupManager::deliverRateChanges() {
    std::vector<std::pair<std::string, std::int64_t>> changes;
    {
        std::lock_guard guard(lock_);
        // Swapping empties the queue under the lock, so two threads delivering at once cannot both
        // send the same change.
        changes.swap(pendingRateChanges_);
    }
    if (changes.empty()) return;
    // Taken before the listeners are copied and held through the calls. A removal therefore either
    // takes effect before the copy or waits until these calls are done.
    std::shared_lock delivery(notificationLock_);
    std::vector<RateListener> listeners;
    {
        std::lock_guard guard(listenerLock_);
        listeners.reserve(rateListeners_.size());
        for (const auto& entry : rateListeners_) listeners.push_back(entry.second);
    }
    // Neither lock_ nor listenerLock_ is held here, so a listener may ask this object for rates or
    // groups. It must not remove a listener from inside the call, as that would wait for the
    // shared lock its own thread holds. An exception is logged and the remaining listeners still
    // run.
    for (const auto& [path, rate] : changes) {
        for (const auto& listener : listeners) {
            try {
                listener(path, rate);
            } catch (const std::exception& e) {
                spdlog::error("[TagGroupManager] Rate listener failed for '{}': {}", path, e.what());
            } catch (...) {
                spdlog::error("[TagGroupManager] Rate listener failed for '{}'.", path);
            }
        }
    }
}

void TagGroupManager::applyGroups(const std::map<std::string, TagGroup>& groups,
                                  const std::map<std::string, std::string>& assignments) {
    // A copy of the assigned paths, so that the stale marks can be pruned further down after lock_
    // has been released.
    std::unordered_set<std::string> assigned;
    {
        std::lock_guard guard(lock_);
        groups_ = groups;
        stalenessTagsValid_ = false;
        assignments_.clear();
        for (const auto& [path, name] : assignments) {
            std::string normalised = normaliseTagPath(path);
            if (groups_.count(name) == 0) {
                spdlog::warn("[TagGroupManager] Tag '{}' names unknown group '{}' \xE2\x80\x94 falling back to '{}'.",
                             normalised, name, "default");
                // Stored under "default" even if no such group is configured; lookupLocked then
                // ends at the built-in group.
                assignments_[std::move(normalised)] = "default";
            } else {
                assignments_[std::move(normalised)] = name;
            }
        }
        spdlog::info("[TagGroupManager] Applied {} group(s) across {} assigned tag(s).", groups_.size(),
                     assignments_.size());
        assigned.reserve(assignments_.size());
        // Runs after all groups and assignments are in place, because the rate depends on both.
        // Tags whose rate stayed the same produce no notice.
        for (const auto& entry : assignments_) {
            noteRateLocked(entry.first);
            assigned.insert(entry.first);
        }
        const auto unassigned = [&assigned](const std::string& path) { return assigned.count(path) == 0; };
        std::vector<std::string> dropped;
        // The paths are gathered first, so the walk over slots_ is finished before unplaceLocked
        // is called.
        for (const auto& entry : slots_) {
            if (unassigned(entry.first)) dropped.push_back(entry.first);
        }
        for (const auto& path : dropped) unplaceLocked(path);
        // Forgetting the last rate means that a tag assigned again later counts as new and is
        // announced even at its former rate.
        std::erase_if(lastRates_, [&unassigned](const auto& entry) { return unassigned(entry.first); });
        std::erase_if(notPolledReported_, unassigned);
        std::erase_if(undeterminableReported_, unassigned);
        std::erase_if(deviceTagsSeen_, unassigned);
        // Leases live only on assigned tags, so the table stays bounded by the configuration.
        std::erase_if(leases_, [&assigned](const auto& lease) { return assigned.count(lease.first) == 0; });
    }
    {
        std::lock_guard guard(staleMarkLock_);
        std::erase_if(staleMarks_, [&assigned](const auto& mark) { return assigned.count(mark.first) == 0; });
    }
    deliverRateChanges();
}

TagGroup TagGroupManager::groupInfoFor(const std::string& tagPath) const {
    const std::string normalised = normaliseTagPath(tagPath);
    std::lock_guard guard(lock_);
    return lookupLocked(normalised);
}

std::string TagGroupManager::groupNameFor(const std::string& tagPath) const {
    const std::string normalised = normaliseTagPath(tagPath);
    std::lock_guard guard(lock_);
    // Gives the group actually in effect, so a tag without an assignment answers with the fallback
    // group's name.
    return lookupLocked(normalised).name;
}

std::vector<std::string> TagGroupManager::groupNamesFor(const std::vector<std::string>& tagPaths) const {
    std::vector<std::string> normalised;
    normalised.reserve(tagPaths.size());
    for (const auto& path : tagPaths) normalised.push_back(normaliseTagPath(path));
    std::vector<std::string> names;
    names.reserve(tagPaths.size());
    // One hold of the lock covers the whole list, so the names come from the same configuration.
    // Results keep the order of the input, duplicates included.
    std::lock_guard guard(lock_);
    for (const auto& path : normalised) names.push_back(lookupLocked(path).name);
    return names;
}

std::vector<std::string> TagGroupManager::assignedTags() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> paths;
    paths.reserve(assignments_.size());
    for (const auto& entry : assignments_) paths.push_back(entry.first);
    return paths;
}

std::int64_t TagGroupManager::effectiveRateMs(const std::string& tagPath) const {
    const std::string normalised = normaliseTagPath(tagPath);
    std::lock_guard guard(lock_);
    return rateLocked(normalised);
}

std::int32_t TagGroupManager::leaseCount(const std::string& tagPath) const {
    const std::string normalised = normaliseTagPath(tagPath);
    std::lock_guard guard(lock_);
    const auto it = leases_.find(normalised);
    return it == leases_.end() ? 0 : it->second;
}

void TagGroupManager::acquireLease(const std::string& tagPath) {
    const std::string normalised = normaliseTagPath(tagPath);
    {
        std::lock_guard guard(lock_);
        if (assignments_.count(normalised) == 0) {
            spdlog::debug("[TagGroupManager] Lease on '{}' ignored: the tag is not assigned to a group.", normalised);
            return;
        }
        // A first lease creates the entry at zero and raises it to one. The rate is worked out
        // again at once because the count feeds into it.
        ++leases_[normalised];
        noteRateLocked(normalised);
    }
    deliverRateChanges();
}

void TagGroupManager::releaseLease(const std::string& tagPath) {
    const std::string normalised = normaliseTagPath(tagPath);
    {
        std::lock_guard guard(lock_);
        if (assignments_.count(normalised) == 0) return;  // its acquire was ignored as well
        const auto it = leases_.find(normalised);
        // An unmatched release leaves the count at zero instead of going negative, which would
        // swallow a later acquire. The rate is not touched.
        if (it == leases_.end() || it->second <= 0) {
            if (it != leases_.end()) leases_.erase(it);
            spdlog::warn(
                "[TagGroupManager] Lease released for '{}' with no matching acquire \xE2\x80\x94 clamping at 0. This "
                "indicates a bug in the caller.",
                tagPath);
            return;
        }
        // An entry that reaches zero is erased, so a missing entry and a count of zero mean the
        // same. From 2 the count falls to 1 and the entry stays.
        if (--it->second == 0) leases_.erase(it);
        noteRateLocked(normalised);
    }
    deliverRateChanges();
}

void TagGroupManager::holdImplicitLease(const std::string& tagPath) {
    const std::string normalised = normaliseTagPath(tagPath);
    {
        std::lock_guard guard(lock_);
        if (assignments_.count(normalised) == 0) {
            spdlog::debug("[TagGroupManager] Implicit lease on '{}' ignored: the tag is not assigned to a group.",
                          tagPath);
            return;
        }
        // Uses the same counter as acquireLease: one implicit and one explicit lease make 2, and
        // releasing the explicit one leaves 1.
        ++leases_[normalised];
        spdlog::debug("[TagGroupManager] Implicit lease held on '{}' (history/alarm).", tagPath);
        noteRateLocked(normalised);
    }
    deliverRateChanges();
}

std::uint64_t TagGroupManager::addDueTagsListener(DueTagsListener listener) {
    const std::uint64_t id = nextListenerId_.fetch_add(1);
    std::lock_guard guard(listenerLock_);
    dueTagsListeners_.push_back(DueEntry{id, std::move(listener), std::nullopt});
    // Counts the listeners registered without a device; removal lowers it under the same
    // condition, and both happen under listenerLock_.
    ++unscopedDueListeners_;
    return id;
}

std::uint64_t TagGroupManager::addDueTagsListener(DueTagsListener listener, std::string device) {
    const std::uint64_t id = nextListenerId_.fetch_add(1);
    std::lock_guard guard(listenerLock_);
    dueTagsListeners_.push_back(DueEntry{id, std::move(listener), std::move(device)});
    return id;
}

void TagGroupManager::removeDueTagsListener(std::uint64_t id) {
    // The callback is moved in here and destroyed when the method returns, outside listenerLock_
    // and after running deliveries have ended.
    DueTagsListener removed;
    {
        std::lock_guard guard(listenerLock_);
        std::erase_if(dueTagsListeners_, [this, id, &removed](DueEntry& entry) {
            if (entry.id != id) return false;
            if (!entry.device) --unscopedDueListeners_;
            removed = std::move(entry.listener);
            return true;
        });
    }
    // Waits for deliveries that copied the old list.
    notificationLock_.lock();
    notificationLock_.unlock();
}

std::uint64_t TagGroupManager::addRateListener(RateListener listener) {
    const std::uint64_t id = nextListenerId_.fetch_add(1);
    std::lock_guard guard(listenerLock_);
    rateListeners_.emplace_back(id, std::move(listener));
    return id;
}

void TagGroupManager::removeRateListener(std::uint64_t id) {
    RateListener removed;
    {
        std::lock_guard guard(listenerLock_);
        std::erase_if(rateListeners_, [id, &removed](auto& entry) {
            if (entry.first != id) return false;
            removed = std::move(entry.second);
            return true;
        });
    }
    // Taking the lock exclusively waits for deliveries that hold it shared, so the listener is no
    // longer running once this returns.
    notificationLock_.lock();
    notificationLock_.unlock();
}

void TagGroupManager::evaluateDrivenGroups() {
    // Names and expressions are copied so that the evaluator can run without lock_ being held.
    std::vector<std::pair<std::string, std::string>> driven;
    {
        std::lock_guard guard(lock_);
        for (const auto& [name, group] : groups_) {
            if (group.mode == TagGroupMode::Driven) driven.emplace_back(name, group.drivingExpression);
        }
    }
    if (driven.empty()) return;
    ExpressionEvaluator evaluator;
    {
        std::lock_guard guard(evaluatorLock_);
        // Working on a copy keeps the callable alive even if setExpressionEvaluator replaces it
        // during the loop.
        evaluator = evaluator_;
    }
    std::vector<std::pair<std::string, bool>> results;
    results.reserve(driven.size());
    for (const auto& [name, expression] : driven) {
        std::optional<bool> result;
        if (evaluator && !expression.empty()) {
            try {
                result = evaluator(expression);
            } catch (const std::exception& e) {
                spdlog::error("[TagGroupManager] Driving expression of group '{}' failed: {}", name, e.what());
            }
        }
        // A missing evaluator, an empty expression, a caught exception and an evaluator that gives
        // no answer all end here, and the group counts as fast.
        if (!result) {
            spdlog::warn(
                "[TagGroupManager] Driven group '{}' could not evaluate its expression \xE2\x80\x94 running at the fast "
                "rate.",
                name);
            result = true;
        }
        results.emplace_back(name, *result);
    }
    {
        std::lock_guard guard(lock_);
        bool changed = false;
        std::set<std::string> evaluated;
        for (const auto& [name, fast] : results) {
            evaluated.insert(name);
            const auto [it, inserted] = drivenState_.try_emplace(name, fast);
            // A first result counts as a change even when it is true, the value rateLocked already
            // assumes for a group without a state.
            if (inserted || it->second != fast) changed = true;
            it->second = fast;
        }
        if (changed) {
            for (const auto& [path, groupName] : assignments_) {
                // The name is resolved through the fallback first, so tags that land in a driven
                // "default" group are included. Tags of evaluated groups that did not change are
                // visited too, but noteRateLocked queues nothing for an equal rate.
                if (evaluated.count(groupNamedLocked(groupName).name) != 0) noteRateLocked(path);
            }
        }
    }
}

}  // namespace arvane::core
