// Shelving: an operator hides the alarms of one limit for a bounded time.
#include <spdlog/spdlog.h>

#include "alarms/AlarmClock.h"
#include "alarms/AlarmManager.h"

namespace arvane::alarms {

namespace {

// Strips white space from both ends only; a text of nothing but blanks comes back empty, which
// shelve then refuses as InvalidReason.
std::string trimReason(const std::string& text) {
    constexpr const char* kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

// Checks the duration and the trimmed reason before taking the lock, then requires an alarm that
// is active and not yet shelved. The shelf is stored under the alarm's map key rather than its id,
// so it stays with the limit even if a later record there carries another id.
ShelveResult AlarmManager::shelve(const std::string& alarmId, const std::string& user, const std::string& reason,
                                  std::int64_t durationMs) {
    if (durationMs < 1 || durationMs > kMaxShelveMs) return ShelveResult::InvalidDuration;
    const std::string trimmed = trimReason(reason);
    if (trimmed.empty() || trimmed.size() > kMaxShelveReasonBytes) return ShelveResult::InvalidReason;

    UniqueLock lock(lock_);
    // The map is not keyed by alarm id, so finding one takes a scan.
    auto it = alarms_.begin();
    for (; it != alarms_.end(); ++it)
        if (it->second.id == alarmId) break;
    if (it == alarms_.end()) return ShelveResult::NotFound;
    const AlarmRecord& record = it->second;
    if (!record.active) return ShelveResult::NotActive;
    if (shelves_.count(it->first) != 0) return ShelveResult::AlreadyShelved;

    const AlarmTime now = clock_.systemNow();
    // The values follow the field order of AlarmShelf. A duration of 60000 ms puts expiresAt
    // 60,000,000,000 ns after now.
    AlarmShelf shelf{record.id,  record.tagPath, record.limitKey, record.message,
                     record.priority, user,      trimmed,         now,
                     now + durationMs * 1'000'000};
    shelves_.emplace(it->first, shelf);
    // `record` refers into alarms_ and must not be used after the unlock; the log line and the
    // callback work on this copy.
    const AlarmRecord copy = withShelfInfo(record);
    enqueueJob(ShelfSave{it->first, shelf});
    enqueueJob(ShelveLogAppend{AlarmShelveLogEntry{0, now, "shelve", record.id, record.tagPath, record.limitKey, user,
                                                   trimmed, durationMs, false}});
    Callback callback = callback_;
    lock.unlock();
    wakeDelayTimer();
    spdlog::info("[AlarmManager] Alarm {} ({} {}) shelved by '{}' for {} min: {}", copy.id, copy.tagPath,
                 copy.limitKey, user, durationMs / 60000, trimmed);
    notify(callback, copy);
    return ShelveResult::Shelved;
}

// Both callers hold lock_ here, so the two jobs are queued in the same locked section that erases
// the shelf. The key is rebuilt from path and limit and has to equal the one shelve saved under.
void AlarmManager::recordUnshelve(const AlarmShelf& shelf, const std::string& user, bool automatic, AlarmTime now) {
    enqueueJob(ShelfDelete{alarmKey(shelf.tagPath, shelf.limitKey)});
    // The logged duration is the time really spent shelved: 30 minutes requested but ended after
    // 10 gives 600000 ms.
    enqueueJob(ShelveLogAppend{AlarmShelveLogEntry{0, now, "unshelve", shelf.alarmId, shelf.tagPath, shelf.limitKey,
                                                   user, shelf.reason, (now - shelf.shelvedAt) / 1'000'000,
                                                   automatic}});
}

// Runs after the lock is released, on copies. Without a current record for the limit the end of
// the shelf is only logged.
void AlarmManager::announceUnshelve(const AlarmShelf& shelf, const std::string& user, bool automatic,
                                    const std::optional<AlarmRecord>& record, const Callback& callback) const {
    const std::string how = automatic ? std::string("automatically (time elapsed)") : "by '" + user + "'";
    spdlog::info("[AlarmManager] Alarm {} ({} {}) unshelved {}.", shelf.alarmId, shelf.tagPath, shelf.limitKey, how);
    if (record) notify(callback, *record);
}

// Accepts the id the alarm had when it was shelved or the id of the record now held under the same
// key, and returns false if neither leads to a shelf.
bool AlarmManager::unshelve(const std::string& alarmId, const std::string& user) {
    UniqueLock lock(lock_);
    auto it = shelves_.begin();
    for (; it != shelves_.end(); ++it) {
        if (it->second.alarmId == alarmId) break;
        const auto current = alarms_.find(it->first);
        if (current != alarms_.end() && current->second.id == alarmId) break;
    }
    if (it == shelves_.end()) return false;
    const AlarmShelf shelf = it->second;
    std::optional<AlarmRecord> record;
    if (const auto current = alarms_.find(it->first); current != alarms_.end()) record = current->second;
    shelves_.erase(it);
    recordUnshelve(shelf, user, false, clock_.systemNow());
    Callback callback = callback_;
    lock.unlock();
    announceUnshelve(shelf, user, false, record, callback);
    return true;
}

// Removes due shelves under one lock and announces them after it is released, so callbacks do not
// run inside the loop over shelves_.
std::size_t AlarmManager::expireShelves(AlarmTime now) {
    std::vector<std::pair<AlarmShelf, std::optional<AlarmRecord>>> expired;
    Callback callback;
    {
        UniqueLock lock(lock_);
        for (auto it = shelves_.begin(); it != shelves_.end();) {
            // A shelf whose expiresAt equals `now` is already due.
            if (it->second.expiresAt > now) {
                ++it;
                continue;
            }
            // Must come before the move below, which empties the shelf's texts.
            recordUnshelve(it->second, "system", true, now);
            std::optional<AlarmRecord> record;
            if (const auto current = alarms_.find(it->first); current != alarms_.end()) record = current->second;
            expired.emplace_back(std::move(it->second), std::move(record));
            it = shelves_.erase(it);
        }
        callback = callback_;
    }
    for (const auto& [shelf, record] : expired) announceUnshelve(shelf, "system", true, record, callback);
    return expired.size();
}

}  // namespace arvane::alarms
