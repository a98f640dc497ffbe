// The evaluating half of the alarm manager: tag values into limit alarms,
// delayed transitions, acknowledgement and plausibility alarms.
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "alarms/AlarmClock.h"
#include "alarms/AlarmManager.h"

namespace arvane::alarms {

namespace {

// Positions in the limits array. They must match the order of kLimitKeys, by which the loader
// fills the slots.
constexpr std::size_t kHiHi = 0, kHi = 1, kLo = 2, kLoLo = 3;

// From 2^52 upward a double has no fraction bits left, so such values are whole without a further
// test.
bool isWhole(double v) noexcept { return std::fabs(v) >= 4503599627370496.0 || std::trunc(v) == v; }

bool valuesEqual(double value, double setpoint) noexcept {
    if (isWhole(value) && isWhole(setpoint)) return value == setpoint;
    return std::fabs(value - setpoint) < 1e-9;
}

bool trips(AlarmMode mode, double value, double setpoint) noexcept {
    switch (mode) {
        // Level limits include the setpoint itself: 80 trips a setpoint of 80.
        case AlarmMode::AboveSetpoint: return value >= setpoint;
        case AlarmMode::BelowSetpoint: return value <= setpoint;
        case AlarmMode::Equal: return valuesEqual(value, setpoint);
        case AlarmMode::NotEqual: return !valuesEqual(value, setpoint);
        case AlarmMode::BitState: {
            // For this mode the setpoint is a bit number. Value 6 is binary 110, so setpoint 1
            // trips and setpoint 0 does not.
            const double bit = std::round(setpoint);
            if (!(bit >= 0 && bit <= 63)) return false;
            const double rounded = std::round(value);
            // Beyond the signed 64-bit range the bit pattern means nothing.
            if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return false;
            // Going through the signed type gives negative values their two's complement pattern,
            // so -1 has every bit set. Casting a negative double straight to an unsigned type
            // would be undefined.
            const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(rounded));
            return ((bits >> static_cast<unsigned>(bit)) & 1u) != 0;
        }
    }
    return false;
}

// An active level alarm clears only strictly beyond its deadband.
bool beyondDeadband(AlarmMode mode, double value, const AlarmLimitConfig& limit) noexcept {
    // With setpoint 80 and deadband 2 the alarm holds at 78 and clears at 77.9.
    if (mode == AlarmMode::AboveSetpoint) return value < limit.setpoint - limit.deadband;
    if (mode == AlarmMode::BelowSetpoint) return value > limit.setpoint + limit.deadband;
    // The other modes have no deadband; they may clear as soon as the condition is false.
    return true;
}

}  // namespace

// Entry point for a tag write. It leaves early for tags without an enabled limit and for writes
// that cannot change anything, then asks whether evaluation is enabled, and only then evaluates. A
// bad value is never evaluated, so the tag's alarms keep their state, but a disabled tag is still
// cleared by it.
void AlarmManager::onTagWrite(const std::string& tagPath, double value, bool bad,
                              bool (*evaluationEnabled)(const void*), const void* context) {
    {
        std::shared_lock lock(lock_);
        const auto it = configs_.find(tagPath);
        if (it == configs_.end() || !it->second.anyEnabled()) return;
        // With no alarm and nothing pending, neither an evaluation of a value
        // inside every limit nor the clearing of a disabled evaluation has
        // anything to change, so the tag's AlarmEvalEnabled need not be read.
        const bool evaluated = !bad && std::isfinite(value);
        if (settledAndNormal(tagPath, it->second, evaluated ? &value : nullptr)) return;
    }
    // The shared lock has been released by now, so the caller's function runs without it.
    // onTagValue therefore looks the configuration up again.
    if (!evaluationEnabled(context)) {
        setEvaluationEnabled(tagPath, true);
        return;
    }
    if (!bad) onTagValue(tagPath, value);
}

void AlarmManager::onTagValue(const std::string& tagPath, double value) {
    // A NaN would count as different from any setpoint and trip a NotEqual limit, and an infinity
    // would trip a level limit, so neither may reach the tests below.
    if (!std::isfinite(value)) {
        spdlog::debug("[AlarmManager] Skipping alarm evaluation for '{}': value is NaN/Inf.", tagPath);
        return;
    }
    TagAlarmConfig config;
    {
        std::shared_lock lock(lock_);
        const auto it = configs_.find(tagPath);
        if (it == configs_.end()) return;
        if (settledAndNormal(tagPath, it->second, &value)) return;
        // The limits are copied because evaluateLimit takes the lock itself. All four are then
        // judged by the same configuration even if the table changes meanwhile.
        config = it->second;
    }
    const auto& l = config.limits;
    const AlarmMode hiHi = effectiveAlarmMode("hiHi", l[kHiHi]);
    const AlarmMode hi = effectiveAlarmMode("hi", l[kHi]);
    const AlarmMode lo = effectiveAlarmMode("lo", l[kLo]);
    const AlarmMode loLo = effectiveAlarmMode("loLo", l[kLoLo]);
    // The outer limit goes first, since the inner one depends on its outcome. With hi at 80 and
    // hiHi at 90, neither delayed, 95 raises hiHi and hi is skipped. When the value falls to 50,
    // hiHi clears and hi is evaluated in the same pass.
    evaluateLimit(tagPath, "hiHi", l[kHiHi], hiHi, value);
    if (!greaterSuppresses(tagPath, "hiHi", hiHi, hi)) evaluateLimit(tagPath, "hi", l[kHi], hi, value);
    evaluateLimit(tagPath, "loLo", l[kLoLo], loLo, value);
    if (!greaterSuppresses(tagPath, "loLo", loLo, lo)) evaluateLimit(tagPath, "lo", l[kLo], lo, value);
}

// Nearly every write to an alarmed tag finds it with no alarm, nothing
// pending and no limit tripped by `value` (none given: no value to evaluate), and the full evaluation below would then
// change nothing at all. Deciding that once, under the caller's shared lock,
// with no copy of the configuration and no key built on the heap, keeps an
// alarmed tag's write close to a plain one.
bool AlarmManager::settledAndNormal(const std::string& tagPath, const TagAlarmConfig& config,
                                    const double* value) const {
    // The buffer keeps its capacity between calls, and having one per thread lets several writers
    // run this under the shared lock together.
    thread_local std::string key;
    // The colon closes the path, so records of "Tank10" are not taken for records of "Tank1".
    key.assign(tagPath).push_back(':');
    const std::size_t prefix = key.size();
    // Any record of the tag, a cleared one awaiting acknowledgement or a
    // plausibility alarm included, sends the write the full way.
    if (const auto record = alarms_.lower_bound(key);
        record != alarms_.end() && std::string_view(record->first).starts_with(key))
        return false;
    for (std::size_t slot = 0; slot < config.limits.size(); ++slot) {
        const AlarmLimitConfig& limit = config.limits[slot];
        // This comes before the enabled test on purpose: a limit that was disabled may still have
        // a pending transition, which only the full evaluation removes.
        if (!pending_.empty()) {
            key.resize(prefix);
            key.append(kLimitKeys[slot]);
            if (pending_.find(key) != pending_.end()) return false;
        }
        if (value == nullptr || !limit.enabled) continue;
        // The slot's default mode, as effectiveAlarmMode gives it by name.
        const AlarmMode mode = limit.mode ? *limit.mode
                                          : (slot == kHiHi || slot == kHi ? AlarmMode::AboveSetpoint
                                                                          : AlarmMode::BelowSetpoint);
        // With no record and nothing pending, a tripped limit means there is an alarm to raise or
        // a delay to start.
        if (trips(mode, *value, limit.setpoint)) return false;
    }
    return true;
}

// An outer limit silences the inner one only while its alarm is active; a cleared record awaiting
// acknowledgement or a delay still running does not. Takes the shared lock, so the caller must not
// hold lock_.
bool AlarmManager::greaterSuppresses(const std::string& tagPath, const char* greaterKey, AlarmMode greater,
                                     AlarmMode lesser) const {
    if (!isLevelMode(greater) || !isLevelMode(lesser)) return false;
    std::shared_lock lock(lock_);
    const auto it = alarms_.find(alarmKey(tagPath, greaterKey));
    return it != alarms_.end() && it->second.active;
}

// Moves one limit through its states: normal, pending activation, active and pending clear. The
// value is first judged under the shared lock, and only when something has to change is the
// exclusive lock taken. Every path that logs or notifies gives up that lock beforehand, directly
// or in the method it calls.
void AlarmManager::evaluateLimit(const std::string& tagPath, const char* limitKey, const AlarmLimitConfig& limit,
                                 AlarmMode mode, double value) {
    const std::string key = alarmKey(tagPath, limitKey);
    if (!limit.enabled) {
        UniqueLock lock(lock_);
        // A delay must not fire for a limit that is switched off. Only the pending transition is
        // dropped here; a recorded alarm is left alone.
        pending_.erase(key);
        return;
    }
    const bool tripped = trips(mode, value, limit.setpoint);
    // Most writes change nothing: decide that under the shared lock, so
    // writers of different tags do not queue behind one another.
    {
        std::shared_lock shared(lock_);
        const auto record = alarms_.find(key);
        const auto pending = pending_.find(key);
        const bool hasPending = pending != pending_.end();
        const bool active = record != alarms_.end() && record->second.active;
        // A tripped limit is settled once its alarm is active with no clear under way. An
        // untripped one is settled with nothing pending and either no active alarm or a value
        // still within the deadband.
        const bool quiet = tripped ? active && !hasPending : !hasPending && (!active || !beyondDeadband(mode, value, limit));
        if (quiet) return;
    }
    UniqueLock lock(lock_);
    // Another thread may have changed both maps between the two locks, so everything found under
    // the shared lock is looked up again.
    const auto record = alarms_.find(key);
    const auto pending = pending_.find(key);
    const bool hasActivation = pending != pending_.end() && pending->second.activation;
    const bool hasClear = pending != pending_.end() && !pending->second.activation;

    if (tripped) {
        if (record == alarms_.end()) {
            if (hasActivation) {
                // Only the value is refreshed. The deadline stays where the first trip put it, so
                // steady writes cannot postpone the activation.
                pending->second.lastValue = value;
                return;
            }
            if (limit.activeDelayMs > 0) {
                armPending(lock, key, tagPath, limitKey, limit, value, true);
                return;
            }
            trigger(lock, tagPath, limitKey, limit, mode, value, false);
            return;
        }
        // A cleared record still awaiting acknowledgement goes active again at once; activeDelayMs
        // plays no part on this path.
        if (!record->second.active) {
            retrigger(lock, record->second, limit, value);
            return;
        }
        // The alarm never stopped being active, so dropping the pending clear is enough and
        // nothing is journaled or announced.
        if (hasClear) {
            pending_.erase(pending);
            lock.unlock();
            spdlog::debug("[AlarmManager] chatter absorbed: pending clear canceled by re-trip: {} ({})", tagPath,
                          limitKey);
        }
        return;
    }

    // The condition has to hold for the whole delay, so one untripped value cancels the
    // activation. The deadband does not count here.
    if (hasActivation) {
        pending_.erase(pending);
        lock.unlock();
        spdlog::debug("[AlarmManager] chatter absorbed: pending activation canceled: {} ({})", tagPath, limitKey);
        return;
    }
    if (record == alarms_.end() || !record->second.active) return;
    const bool beyond = beyondDeadband(mode, value, limit);
    // A pending clear survives only while values stay beyond the deadband. With setpoint 80 and
    // deadband 2, 77 starts the clear delay and 79 cancels it, although 79 does not trip the
    // limit.
    if (hasClear) {
        if (beyond) {
            pending->second.lastValue = value;
            return;
        }
        pending_.erase(pending);
        lock.unlock();
        spdlog::debug("[AlarmManager] chatter absorbed: pending clear canceled, condition did not persist: {} ({})",
                      tagPath, limitKey);
        return;
    }
    if (!beyond) return;
    if (limit.clearDelayMs < 1) {
        clearAlarm(lock, record);
        return;
    }
    armPending(lock, key, tagPath, limitKey, limit, value, false);
}

// Expects the exclusive lock and releases it. The limit is stored with the transition, and
// commitPending works from that stored limit and not from the current table.
void AlarmManager::armPending(UniqueLock& lock, const std::string& key, const std::string& tagPath,
                              const std::string& limitKey, const AlarmLimitConfig& limit, double value,
                              bool activation) {
    const std::int64_t delay = activation ? limit.activeDelayMs : limit.clearDelayMs;
    PendingTransition p{tagPath, limitKey, limit, value, activation,
                        clock_.steadyNow() + std::chrono::milliseconds(delay)};
    pending_.insert_or_assign(key, std::move(p));
    lock.unlock();
    // The entry is stored and the lock released before the wake-up, so the timer can find the new
    // deadline without waiting on this thread.
    wakeDelayTimer();
    if (activation) {
        spdlog::debug("[AlarmManager] pending activation armed: {} ({}) delay={}ms", tagPath, limitKey, delay);
    } else {
        spdlog::debug("[AlarmManager] pending clear armed: {} ({}) delay={}ms", tagPath, limitKey, delay);
    }
}

// Creates the record of a newly active alarm. Like retrigger and clearAlarm it must be entered
// with the exclusive lock and returns without it, so callers may not touch map iterators
// afterwards.
void AlarmManager::trigger(UniqueLock& lock, const std::string& tagPath, const std::string& limitKey,
                           const AlarmLimitConfig& limit, AlarmMode mode, double value, bool afterDelay) {
    AlarmRecord record = makeAlarmRecord(tagPath, limitKey, limit, mode, clock_.systemNow());
    alarms_.insert_or_assign(alarmKey(tagPath, limitKey), record);
    cancelLesserPendingActivation(tagPath, limitKey);
    // Shelf details go only into the copy that is journaled and announced; the record in alarms_
    // was stored before they were added.
    AlarmRecord copy = withShelfInfo(std::move(record));
    // Queued under the lock, so journal jobs enter the queue in the order of the state changes.
    enqueueJob(JournalInsert{copy});
    // The callback is copied under the lock but called after the unlock, so a receiver can call
    // back into the manager without deadlock.
    Callback callback = callback_;
    lock.unlock();
    if (afterDelay) {
        spdlog::warn("[AlarmManager] Alarm activated after {}ms active delay: {} ({}) value={:.3f}",
                     limit.activeDelayMs, tagPath, limitKey, value);
    } else {
        spdlog::warn("[AlarmManager] Alarm triggered: {} ({}) value={:.3f} sp={:.3f}", tagPath, limitKey, value,
                     limit.setpoint);
    }
    notify(callback, copy);
}

// Reuses the existing record and its id, so the journal gets an update and not a second insert.
// The active time restarts at this trip.
void AlarmManager::retrigger(UniqueLock& lock, AlarmRecord& record, const AlarmLimitConfig& limit, double value) {
    record.active = true;
    record.state = AlarmState::Unacknowledged;
    record.activeTime = clock_.systemNow();
    // Copied because the reference points into alarms_, where another thread may erase the record
    // once the lock is released.
    const std::string tagPath = record.tagPath;
    const std::string limitKey = record.limitKey;
    cancelLesserPendingActivation(tagPath, limitKey);
    AlarmRecord copy = withShelfInfo(record);
    enqueueJob(JournalUpdate{copy});
    Callback callback = callback_;
    lock.unlock();
    spdlog::warn("[AlarmManager] Alarm re-triggered: {} ({}) value={:.3f} sp={:.3f}", tagPath, limitKey, value,
                 limit.setpoint);
    notify(callback, copy);
}

void AlarmManager::clearAlarm(UniqueLock& lock, std::map<std::string, AlarmRecord>::iterator entry) {
    AlarmRecord copy = entry->second;
    copy.active = false;
    // An acknowledged alarm is finished when it clears and leaves the map. An unacknowledged one
    // stays as an inactive record until acknowledge removes it.
    const bool acked = copy.state == AlarmState::Acknowledged;
    if (acked) {
        alarms_.erase(entry);
    } else {
        entry->second = copy;
    }
    copy = withShelfInfo(std::move(copy));
    enqueueJob(JournalUpdate{copy});
    Callback callback = callback_;
    lock.unlock();
    if (acked) {
        spdlog::info("[AlarmManager] Alarm cleared (acked): {} ({})", copy.tagPath, copy.limitKey);
    } else {
        spdlog::info("[AlarmManager] Alarm cleared (unacked): {} ({}) — awaiting acknowledgment.", copy.tagPath,
                     copy.limitKey);
    }
    notify(callback, copy);
}

// Drops the inner limit's pending activation when the outer alarm goes active. From then on
// evaluateLimit is skipped for the inner limit, so no later value could cancel that delay. A
// pending clear is left to run. The caller holds the exclusive lock.
void AlarmManager::cancelLesserPendingActivation(const std::string& tagPath, const std::string& limitKey) {
    const char* lesser = limitKey == "hiHi" ? "hi" : limitKey == "loLo" ? "lo" : nullptr;
    if (lesser == nullptr) return;
    const auto pending = pending_.find(alarmKey(tagPath, lesser));
    if (pending == pending_.end() || !pending->second.activation) return;
    const auto config = configs_.find(tagPath);
    if (config == configs_.end()) return;
    const auto& limits = config->second.limits;
    const auto greaterSlot = static_cast<std::size_t>(limitSlotIndex(limitKey));
    const auto lesserSlot = static_cast<std::size_t>(limitSlotIndex(lesser));
    // The rule holds only between two level limits; with any other mode the limits are
    // independent, and the pending activation stays.
    if (!isLevelMode(effectiveAlarmMode(limitKey, limits[greaterSlot])) ||
        !isLevelMode(effectiveAlarmMode(lesser, limits[lesserSlot])))
        return;
    pending_.erase(pending);
    spdlog::debug("[AlarmManager] pending '{}' activation canceled: '{}' just went active: {}", lesser, limitKey,
                  tagPath);
}

// Carries out a transition whose delay has passed. The alarm may have changed since it was armed,
// so the state is checked again under the lock: a clear needs a record that is still active, and
// an activation needs that there is no record at all.
void AlarmManager::commitPending(const PendingTransition& p) {
    const std::string key = alarmKey(p.tagPath, p.limitKey);
    const AlarmMode mode = effectiveAlarmMode(p.limitKey, p.limit);
    UniqueLock lock(lock_);
    const auto record = alarms_.find(key);
    if (!p.activation) {
        if (record == alarms_.end() || !record->second.active) return;
        spdlog::info("[AlarmManager] Alarm clear committed after {}ms clear delay: {} ({})", p.limit.clearDelayMs,
                     p.tagPath, p.limitKey);
        clearAlarm(lock, record);
        return;
    }
    if (record != alarms_.end()) return;
    // The same suppression as during evaluation: a delayed hi is not raised while hiHi is active.
    const char* greater = p.limitKey == "hi" ? "hiHi" : p.limitKey == "lo" ? "loLo" : nullptr;
    if (greater != nullptr) {
        const auto greaterRecord = alarms_.find(alarmKey(p.tagPath, greater));
        const auto config = configs_.find(p.tagPath);
        if (greaterRecord != alarms_.end() && greaterRecord->second.active && config != configs_.end()) {
            const auto& greaterLimit = config->second.limits[static_cast<std::size_t>(limitSlotIndex(greater))];
            if (isLevelMode(mode) && isLevelMode(effectiveAlarmMode(greater, greaterLimit))) {
                lock.unlock();
                spdlog::debug("[AlarmManager] pending '{}' activation dropped at commit: '{}' is active: {}",
                              p.limitKey, greater, p.tagPath);
                return;
            }
        }
    }
    // Uses the newest tripping value seen during the delay, not the one that started it.
    trigger(lock, p.tagPath, p.limitKey, p.limit, mode, p.lastValue, true);
}

bool AlarmManager::acknowledge(const std::string& alarmId, const std::string& user) {
    UniqueLock lock(lock_);
    auto it = alarms_.begin();
    // The map is keyed by tag path and limit, so finding an id takes a walk over all records.
    for (; it != alarms_.end(); ++it)
        if (it->second.id == alarmId) break;
    if (it == alarms_.end()) return false;
    it->second.state = AlarmState::Acknowledged;
    it->second.ackTime = clock_.systemNow();
    it->second.ackedBy = user;
    AlarmRecord copy = withShelfInfo(it->second);
    // An alarm leaves the map once it is both cleared and acknowledged, in either order. The copy
    // above was taken first because erasing ends the record's life.
    if (!it->second.active) alarms_.erase(it);
    enqueueJob(JournalUpdate{copy});
    Callback callback = callback_;
    lock.unlock();
    spdlog::info("[AlarmManager] Alarm {} acknowledged by '{}'.", alarmId, user);
    notify(callback, copy);
    return true;
}

// The flag is true when evaluation is switched off. False needs no work here, since the next
// evaluated value sets the alarms again.
void AlarmManager::setEvaluationEnabled(const std::string& tagPath, bool disabled) {
    if (disabled) clearForDisabledEvaluation(tagPath, true);
}

// Cancels the tag's pending transitions and clears its active alarms, following the same
// acknowledgement rule as clearAlarm. Returns true only if an active alarm was cleared; canceled
// delays alone do not count.
bool AlarmManager::clearForDisabledEvaluation(const std::string& tagPath, bool includePlausibility) {
    const std::string prefix = tagPath + ":";
    std::vector<AlarmRecord> cleared;
    std::vector<std::pair<bool, std::string>> canceled;
    Callback callback;
    {
        UniqueLock lock(lock_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->first.starts_with(prefix)) {
                canceled.emplace_back(it->second.activation, it->second.limitKey);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = alarms_.lower_bound(prefix); it != alarms_.end() && it->first.starts_with(prefix);) {
            AlarmRecord& r = it->second;
            // Records already inactive are passed over, so they are not announced twice.
            // Plausibility alarms are cleared only on request.
            if (!r.active || (!includePlausibility && r.limitKey == kPlausibilityKey)) {
                ++it;
                continue;
            }
            AlarmRecord copy = r;
            copy.active = false;
            const bool acked = copy.state == AlarmState::Acknowledged;
            AlarmRecord announced = withShelfInfo(copy);
            enqueueJob(JournalUpdate{announced});
            cleared.push_back(std::move(announced));
            if (acked) {
                it = alarms_.erase(it);
            } else {
                // The plain copy goes back into the map, while the announced one carries the shelf
                // details.
                r = std::move(copy);
                ++it;
            }
        }
        callback = callback_;
    }
    for (const auto& [activation, limitKey] : canceled) {
        spdlog::debug("[AlarmManager] Pending {} canceled by AlarmEvalEnabled=false: {} ({})",
                      activation ? "activation" : "clear", tagPath, limitKey);
    }
    if (!canceled.empty()) {
        spdlog::debug("[AlarmManager] AlarmEvalEnabled=false canceled at least one pending activation/clear timer for "
                      "'{}'.",
                      tagPath);
    }
    // Logging and callbacks wait until the lock is released, which is why the cleared records were
    // collected first.
    for (const auto& r : cleared) {
        spdlog::info("[AlarmManager] Alarm cleared by AlarmEvalEnabled=false: {} ({})", r.tagPath, r.limitKey);
        notify(callback, r);
    }
    return !cleared.empty();
}

// Keeps at most one plausibility record per tag, under its own key beside the limit alarms. A call
// raises it, re-raises a cleared one or updates an active one.
void AlarmManager::evaluatePlausibility(const std::string& tagPath, std::int32_t priority, const std::string& message) {
    const std::string key = alarmKey(tagPath, kPlausibilityKey);
    UniqueLock lock(lock_);
    const char* verb = nullptr;
    AlarmRecord copy;
    auto it = alarms_.find(key);
    if (it == alarms_.end()) {
        AlarmRecord r;
        r.id = newAlarmId();
        r.tagPath = tagPath;
        r.limitKey = std::string(kPlausibilityKey);
        r.message = message;
        r.priority = priority;
        r.activeTime = clock_.systemNow();
        it = alarms_.emplace(key, std::move(r)).first;
        verb = "raised";
        copy = withShelfInfo(it->second);
        enqueueJob(JournalInsert{copy});
    } else {
        AlarmRecord& r = it->second;
        if (r.active) {
            // Repeating the same finding changes nothing, so it causes no journal entry and no
            // callback. A new message or priority is recorded without touching the active time or
            // the acknowledgement.
            if (r.message == message && r.priority == priority) return;
            verb = "updated";
        } else {
            r.active = true;
            r.state = AlarmState::Unacknowledged;
            r.activeTime = clock_.systemNow();
            verb = "re-raised";
        }
        r.message = message;
        r.priority = priority;
        copy = withShelfInfo(r);
        enqueueJob(JournalUpdate{copy});
    }
    Callback callback = callback_;
    lock.unlock();
    spdlog::warn("[AlarmManager] Plausibility alarm {}: {} ({}) — {}", verb, tagPath, alarmPriorityName(priority),
                 message);
    notify(callback, copy);
}

bool AlarmManager::clearPlausibilityAlarm(const std::string& tagPath, const std::string& note) {
    UniqueLock lock(lock_);
    const auto it = alarms_.find(alarmKey(tagPath, kPlausibilityKey));
    if (it == alarms_.end() || !it->second.active) return false;
    // Appended before clearAlarm takes its copy, so the journal and the callback carry the note
    // too. The note "ok" turns "Drift" into "Drift (cleared: ok)".
    if (!note.empty()) it->second.message += " (cleared: " + note + ")";
    clearAlarm(lock, it);
    return true;
}

}  // namespace arvane::alarms
