/*
 * Keeps the alarm state in memory behind lock_, passes its changes to a journal thread, runs a
 * timer thread for delayed transitions and shelf expiry, and answers reads with copies. A change
 * made under lock_ queues a job; journalWriterLoop writes jobs in batches, and flushJournal waits
 * for it by comparing two counters. Reloads are serialised by reloadMutex_, swap the configuration
 * table and then settle the rows the constructor took from the journal. Where locks nest,
 * reloadMutex_ or timerMutex_ comes before lock_, and lock_ before queueMutex_. The destructor
 * stops the timer before the writer, so jobs from a last pass are still written.
 */
#include "alarms/AlarmManager.h"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmClock.h"
#include "core/tags/TagPath.h"

namespace arvane::alarms {

namespace {

// The timer's sleep when nothing is pending and nothing is shelved; any deadline or shelf expiry
// replaces it.
constexpr auto kIdlePeriod = std::chrono::milliseconds(100);
// Journal jobs per transaction: a commit for many rows, yet a reader of the
// journal never waits behind more than one batch (a few milliseconds). A
// commit writes every page it touched again, so on a busy disk a flood of new
// alarms, spread over the whole primary key's index, goes at the pace of its
// commits: 1024 rows a commit kept it ahead of bare sqlite3 at 256.
constexpr std::size_t kJournalBatch = 1024;
// The longest a stream of changes waits for its batch to fill.
constexpr auto kJournalGather = std::chrono::milliseconds(2);
// Jobs' room the queue keeps between passes.
constexpr std::size_t kKeptQueueRoom = 4 * kJournalBatch;

}  // namespace

AlarmManager::AlarmManager(const std::string& journalPath) : AlarmManager(journalPath, Options{}) {}

// Runs before either thread exists, so the state is filled without taking lock_. A clock given in
// the options is held by reference and must outlive the manager.
AlarmManager::AlarmManager(const std::string& journalPath, Options options)
    : clock_(options.clock != nullptr ? *options.clock : systemAlarmClock()), journal_(journalPath) {
    // These rows are only held here. They become current alarms or are closed in
    // reconcileOpenRows, since the limits they belong to are not known until a configuration is
    // loaded.
    openRows_ = journal_.load(-1, 0, 0, true);
    if (!openRows_.empty()) {
        spdlog::info("[AlarmManager] {} open journal row(s) from a previous run await the alarm configuration.",
                     openRows_.size());
    }
    shelves_ = journal_.loadShelves();
    if (!shelves_.empty()) spdlog::info("[AlarmManager] {} alarm shelf/shelves restored after restart.", shelves_.size());

    // Must be set before the thread starts: with the flag false and the queue empty,
    // journalWriterLoop would return on its first check.
    writerRunning_ = true;
    writerThread_ = std::thread([this] { journalWriterLoop(); });
    spdlog::info("[AlarmManager] DB writer thread started.");
    if (options.runDelayTimer) {
        timerRunning_ = true;
        timerThread_ = std::thread([this] { delayTimerLoop(); });
        spdlog::info("[AlarmManager] Delay timer thread started.");
    }
}

AlarmManager::~AlarmManager() {
    // The exchange skips this block when the timer was never started. The timer goes first because
    // its passes can still change alarms, and the writer has to be there to take the resulting
    // jobs.
    if (timerRunning_.exchange(false)) {
        {
            // The flag is already false; holding the mutex while notifying keeps the notification
            // from falling between the timer loop's check of the flag and the start of its wait,
            // where it would be lost.
            std::lock_guard lock(timerMutex_);
            timerCondition_.notify_all();
        }
        if (timerThread_.joinable()) timerThread_.join();
        spdlog::info("[AlarmManager] Delay timer thread stopped.");
    }
    {
        std::lock_guard lock(queueMutex_);
        // The writer returns only when this is false and the queue is empty, so the join below
        // waits until the queued jobs have been handed to the journal.
        writerRunning_ = false;
        queueCondition_.notify_all();
    }
    if (writerThread_.joinable()) writerThread_.join();
    spdlog::info("[AlarmManager] DB writer thread stopped.");
}

// ---- event consumer ------------------------------------------------------

void AlarmManager::setEventCallback(EventCallback callback) {
    // The function is wrapped as an immutable shared object, so a thread that has copied the
    // pointer can go on calling it after a replacement. Setting a consumer replaces the whole
    // chain built by addEventCallback.
    Callback stored = callback ? std::make_shared<const EventCallback>(std::move(callback)) : nullptr;
    UniqueLock lock(lock_);
    callback_ = std::move(stored);
}

void AlarmManager::addEventCallback(EventCallback callback) {
    if (!callback) return;
    UniqueLock lock(lock_);
    Callback previous = callback_;
    // Each addition wraps the chain so far: after A, B and C the installed function runs (A, then
    // B) and then C. The earlier part is held by shared pointer, so it lives as long as the
    // wrapper does.
    callback_ = std::make_shared<const EventCallback>([previous, next = std::move(callback)](const AlarmRecord& r) {
        if (previous && *previous) {
            // Catching here is what lets the newer consumer run after an earlier one throws. An
            // exception from the newest one passes through to notify, which logs it.
            try {
                (*previous)(r);
            } catch (const std::exception& e) {
                spdlog::error("[AlarmManager] Alarm event consumer threw for {} ({}): {}", r.tagPath, r.limitKey,
                              e.what());
            } catch (...) {
                spdlog::error("[AlarmManager] Alarm event consumer threw for {} ({}).", r.tagPath, r.limitKey);
            }
        }
        next(r);
    });
}

// Reads shelves_ without locking, so the caller must hold lock_. The shelf data goes into the copy
// passed by value; the record stored in alarms_ stays as it was.
AlarmRecord AlarmManager::withShelfInfo(AlarmRecord record) const {
    if (shelves_.empty()) return record;
    const auto it = shelves_.find(alarmKey(record.tagPath, record.limitKey));
    if (it == shelves_.end()) return record;
    record.shelved = true;
    record.shelvedUntil = it->second.expiresAt;
    record.shelvedBy = it->second.shelvedBy;
    record.shelveReason = it->second.reason;
    return record;
}

// Call it without lock_: a consumer that calls back into the manager, even for a read, would
// otherwise block on a lock its own thread holds.
void AlarmManager::notify(const Callback& callback, const AlarmRecord& record) const {
    if (!callback || !*callback) return;
    try {
        (*callback)(record);
    } catch (const std::exception& e) {
        spdlog::error("[AlarmManager] Alarm event consumer threw for {} ({}): {}", record.tagPath, record.limitKey,
                      e.what());
    } catch (...) {
        spdlog::error("[AlarmManager] Alarm event consumer threw for {} ({}).", record.tagPath, record.limitKey);
    }
}

// ---- journal queue and writer ---------------------------------------------

void AlarmManager::enqueueJob(JournalJob job) {
    bool wake = false;
    // Declared outside the locked block so the old jobs are destroyed after queueMutex_ is
    // released and the writer is not held up by the freeing.
    std::vector<JournalJob> spent;
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(job));
        ++queuedCount_;
        // The writer waits either for a first job or for a full batch.
        wake = queue_.size() == 1 || queue_.size() == kJournalBatch;
        spent.swap(spent_);
    }
    // Sizes 2 to 1023 wake nobody. A notification sent while the writer is busy is not missed,
    // because each of its waits tests the queue before sleeping.
    if (wake) queueCondition_.notify_one();
}

void AlarmManager::journalWriterLoop() {
    std::vector<JournalJob> taken;
    bool streaming = false;
    std::unique_lock lock(queueMutex_);
    for (;;) {
        // The mutex is held on entry to every pass and released only while waiting, writing or
        // freeing.
        queueCondition_.wait(lock, [&] { return !queue_.empty() || !writerRunning_; });
        // The wait ended with no job, so writerRunning_ must be false. While jobs remain, the loop
        // goes on even after the stop was asked for.
        if (queue_.empty()) return;
        // Jobs that were already waiting when the last pass ended are a
        // stream of changes: let it fill a batch, so the stream shares a few
        // commits instead of paying one for every handful of jobs that
        // happened to arrive during the previous commit. A lone change after
        // a quiet spell is written at once.
        if (streaming && queue_.size() < kJournalBatch) {
            queueCondition_.wait_for(lock, kJournalGather, [&] {
                return queue_.size() >= kJournalBatch || !writerRunning_ || flushWaiters_ > 0;
            });
        }
        // The queue takes over the empty vector with its reserved room, so callers can go on
        // queueing while this pass writes without the lock.
        taken.swap(queue_);
        // While a stream goes on, only full batches are written: the odd
        // jobs at the end wait for the next pass's batch rather than take a
        // commit of their own (each commit writes every page it touched
        // again). A flush or the end writes them all.
        std::size_t writing = taken.size();
        // With 2500 jobs taken, 2500 % 1024 is 452, so 2048 are written as two batches and 452 go
        // back. With 1024 or fewer, everything is written.
        if (writerRunning_ && flushWaiters_ == 0 && writing > kJournalBatch) writing -= writing % kJournalBatch;
        if (writing < taken.size()) {
            // The remainder goes in front of the queue because its jobs are older than any queued
            // later; appending them would let a newer update of the same alarm be written first.
            // The lock is still held since the swap, so nothing has slipped in between.
            queue_.insert(queue_.begin(), std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(writing)),
                          std::make_move_iterator(taken.end()));
            taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(writing), taken.end());
        }
        lock.unlock();
        for (std::size_t at = 0; at < taken.size(); at += kJournalBatch) {
            const std::span<const JournalJob> batch(taken.data() + at, std::min(kJournalBatch, taken.size() - at));
            // A failure costs its own batch only: it is logged, its jobs are not tried again, and
            // the loop goes on with the next batch.
            try {
                journal_.run(batch);
            } catch (const std::exception& e) {
                spdlog::error("[AlarmManager] Journal writer dropped {} job(s): {}", batch.size(), e.what());
            }
        }
        // Noted now because the swap below may empty the vector.
        const std::size_t written = taken.size();
        lock.lock();
        // Left for the next caller that queues a job to destroy, unless the
        // last pass's are still there (nobody queued since): then they go here.
        if (spent_.empty()) spent_.swap(taken);
        lock.unlock();
        // Emptied, the vector becomes the queue next pass, with a batch's room
        // and without the room a rare backlog needed.
        taken.clear();
        if (taken.capacity() > kKeptQueueRoom) std::vector<JournalJob>().swap(taken);
        taken.reserve(kJournalBatch);
        lock.lock();
        // Jobs of a failed batch are counted too. Without that, writtenCount_ would stay behind
        // queuedCount_ and flushJournal would wait for a total that is never reached.
        writtenCount_ += written;
        writtenCondition_.notify_all();
        // Also true for a remainder put back above, so the next pass gives it time to grow into a
        // full batch.
        streaming = !queue_.empty();
    }
}

void AlarmManager::flushJournal() {
    std::unique_lock lock(queueMutex_);
    // Fixes the goal at the moment of the call, so jobs queued later do not prolong the wait. With
    // 10 queued and 7 written, it returns once the written count reaches 10.
    const std::uint64_t target = queuedCount_;
    if (writtenCount_ >= target) return;
    // While this is above zero the writer neither gathers nor holds back a remainder; the
    // notification ends a gathering wait already in progress.
    ++flushWaiters_;
    queueCondition_.notify_one();
    writtenCondition_.wait(lock, [&] { return writtenCount_ >= target || !writerRunning_; });
    --flushWaiters_;
}

// ---- delay timer -----------------------------------------------------------

void AlarmManager::wakeDelayTimer() {
    // Never call this while holding lock_: the timer loop holds timerMutex_ when it takes lock_,
    // and the opposite order can deadlock.
    std::lock_guard lock(timerMutex_);
    ++wakeCounter_;
    timerCondition_.notify_one();
}

void AlarmManager::delayTimerLoop() {
    while (timerRunning_.load()) {
        try {
            std::unique_lock timerLock(timerMutex_);
            if (!timerRunning_.load()) return;
            // Read before the scan, with timerMutex_ held until the wait begins. A caller that
            // changes a deadline after the scan can only raise the counter once the wait has
            // released the mutex, so its wake is always noticed.
            const std::uint32_t noted = wakeCounter_;
            std::optional<std::chrono::steady_clock::time_point> due;
            {
                std::shared_lock lock(lock_);
                const auto steadyNow = clock_.steadyNow();
                const AlarmTime systemNow = clock_.systemNow();
                for (const auto& [key, p] : pending_)
                    if (!due || p.deadline < *due) due = p.deadline;
                for (const auto& [key, shelf] : shelves_) {
                    // Shelf expiries are system times while the wait runs on the steady clock, so
                    // the remaining time is carried over. An expiry already past counts as 0 and
                    // makes the wait end at once.
                    const auto left = std::chrono::nanoseconds(std::max<AlarmTime>(0, shelf.expiresAt - systemNow));
                    const auto at = steadyNow + left;
                    if (!due || at < *due) due = at;
                }
            }
            const auto until = due ? *due : clock_.steadyNow() + kIdlePeriod;
            timerCondition_.wait_until(timerLock, until,
                                       [&] { return !timerRunning_.load() || wakeCounter_ != noted; });
            timerLock.unlock();
            if (!timerRunning_.load()) return;
            // Runs with timerMutex_ released, since committing changes alarms and calls consumers,
            // which may need to wake the timer. It also runs after a mere wake and then finds
            // nothing due, unless a deadline has passed meanwhile.
            runDelayTimerPass();
        } catch (const std::exception& e) {
            spdlog::error("[AlarmManager] Delay timer pass failed: {}", e.what());
        }
    }
}

void AlarmManager::runDelayTimerPass() {
    // Due transitions are moved out under the lock and committed after it is released, so each is
    // taken by one pass only even if two passes overlap.
    std::vector<PendingTransition> dueNow;
    {
        UniqueLock lock(lock_);
        const auto now = clock_.steadyNow();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadline <= now) {
                dueNow.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Commit in deadline order so two limits of one tag commit as they were armed.
    std::stable_sort(dueNow.begin(), dueNow.end(),
                     [](const PendingTransition& a, const PendingTransition& b) { return a.deadline < b.deadline; });
    for (const auto& p : dueNow) commitPending(p);
    expireShelves(clock_.systemNow());
}

// ---- reads ----------------------------------------------------------------

bool AlarmManager::hasAlarmConfig(const std::string& tagPath) const {
    std::shared_lock lock(lock_);
    const auto it = configs_.find(tagPath);
    // A tag whose limits are all disabled counts as having no configuration here, although
    // getAlarmConfig still returns its entry.
    return it != configs_.end() && it->second.anyEnabled();
}

std::optional<TagAlarmConfig> AlarmManager::getAlarmConfig(const std::string& tagPath) const {
    std::shared_lock lock(lock_);
    const auto it = configs_.find(tagPath);
    if (it == configs_.end()) return std::nullopt;
    return it->second;
}

std::optional<AlarmRecord> AlarmManager::findAlarm(const std::string& alarmId) const {
    std::shared_lock lock(lock_);
    // The map is keyed by tag path and limit, not by id, so this is a linear search.
    for (const auto& [key, record] : alarms_)
        if (record.id == alarmId) return withShelfInfo(record);
    return std::nullopt;
}

std::vector<AlarmRecord> AlarmManager::getActiveAlarms(bool includeShelved) const {
    std::vector<AlarmRecord> out;
    std::shared_lock lock(lock_);
    out.reserve(alarms_.size());
    for (const auto& [key, record] : alarms_) {
        AlarmRecord copy = withShelfInfo(record);
        if (copy.shelved && !includeShelved) continue;
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<AlarmShelf> AlarmManager::listShelves() const {
    std::vector<AlarmShelf> out;
    {
        std::shared_lock lock(lock_);
        out.reserve(shelves_.size());
        for (const auto& [key, shelf] : shelves_) {
            AlarmShelf copy = shelf;
            // The id is looked up afresh because a shelf belongs to a tag and limit and can
            // outlast one occurrence of the alarm. With no current alarm, the id stored in the
            // shelf stays.
            if (const auto it = alarms_.find(key); it != alarms_.end()) copy.alarmId = it->second.id;
            out.push_back(std::move(copy));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const AlarmShelf& a, const AlarmShelf& b) {
        if (a.expiresAt != b.expiresAt) return a.expiresAt < b.expiresAt;
        return a.tagPath < b.tagPath;
    });
    return out;
}

// Reads the journal, not the queue: a change whose job is still waiting is missing until the
// writer reaches it. Call flushJournal first when it must be included.
std::vector<AlarmRecord> AlarmManager::queryJournal(std::int32_t limit, std::int64_t fromMs, std::int64_t toMs) const {
    return journal_.load(limit, fromMs, toMs, false);
}

std::vector<AlarmShelveLogEntry> AlarmManager::getShelveLog(std::int32_t limit) const {
    return journal_.shelveLog(limit);
}

std::int64_t AlarmManager::pruneJournalBatch(AlarmTime cutoff, std::int64_t batchSize) {
    return journal_.pruneBatch(alarmTimeToMillis(cutoff), batchSize);
}

// Counts alarms by priority, leaving out shelved ones and priorities outside 0 to 4, which would
// index past the arrays. An active unacknowledged alarm adds to both active and activeUnacked; a
// cleared one adds only to clearedUnacked.
AlarmSummaryCounts AlarmManager::summarizeFolder(const AlarmFolder& folder, const TagFilter& filter) const {
    AlarmSummaryCounts counts;
    std::shared_lock lock(lock_);
    const auto count = [&](const AlarmRecord& r) {
        if (!alarmInFolder(r.tagPath, folder)) return;
        if (filter && !filter(r.tagPath)) return;
        if (!shelves_.empty() && shelves_.count(alarmKey(r.tagPath, r.limitKey)) != 0) return;
        if (r.priority < 0 || r.priority > 4) return;
        const auto p = static_cast<std::size_t>(r.priority);
        if (r.active) {
            ++counts.active[p];
            if (r.state == AlarmState::Unacknowledged) ++counts.activeUnacked[p];
        } else if (r.state == AlarmState::Unacknowledged) {
            ++counts.clearedUnacked[p];
        }
    };
    // Keys begin with the tag path, so each provider's folder is one key range.
    const auto scanPrefix = [&](const std::string& prefix) {
        // The range is a plain text prefix: "[p]Area" also reaches keys starting "[p]Area2". The
        // folder test in count makes the final decision; the scan only limits how many records it
        // sees.
        for (auto it = alarms_.lower_bound(prefix); it != alarms_.end() && it->first.starts_with(prefix); ++it)
            count(it->second);
    };
    if (!folder.allProviders) {
        scanPrefix("[" + folder.provider + "]" + folder.path);
    } else if (folder.path.empty()) {
        for (const auto& [key, record] : alarms_) count(record);
    } else {
        // Jumps from provider to provider rather than reading every alarm, which works because the
        // map keeps one provider's keys together.
        auto it = alarms_.begin();
        while (it != alarms_.end()) {
            const auto close = it->first.find(']');
            if (close == std::string::npos) {
                ++it;
                continue;
            }
            std::string providerPrefix = it->first.substr(0, close + 1);
            scanPrefix(providerPrefix + folder.path);
            // '^' directly follows ']' in ASCII, so every key starting "[a]" sorts before "[a^"
            // and the search lands on the next provider. It also guarantees progress, even when
            // the folder matched nothing.
            providerPrefix.back() = '^';  // the first key after this provider
            it = alarms_.lower_bound(providerPrefix);
        }
    }
    return counts;
}

// ---- configuration ---------------------------------------------------------

bool AlarmManager::loadConfig(const nlohmann::json& document, std::uint64_t generation) {
    std::lock_guard reload(reloadMutex_);
    // Generation 0 skips the check and leaves the recorded one alone. With 7 in force, 5 is
    // refused but 7 is applied again. The number is recorded only after success, so a failed load
    // does not block a retry.
    if (generation != 0 && generation < appliedGeneration_) {
        spdlog::info("[AlarmManager] Skipped an alarm configuration older than the one in force ({} < {}).",
                     generation, appliedGeneration_);
        return false;
    }
    if (!applyConfig(document)) return false;
    if (generation != 0) appliedGeneration_ = generation;
    return true;
}

bool AlarmManager::reloadConfig(const std::function<std::shared_ptr<const nlohmann::json>()>& current) {
    std::lock_guard reload(reloadMutex_);
    const auto document = current();
    return document != nullptr && applyConfig(*document);
}

bool AlarmManager::applyConfig(const nlohmann::json& document) {
    // Parsed before lock_ is taken, so evaluation is not held up, and a parse that fails or throws
    // leaves the current table untouched.
    auto read = readAlarmConfigs(document);
    if (!read) return false;
    std::vector<std::string> dropped;
    {
        UniqueLock lock(lock_);
        for (const auto& [path, config] : configs_)
            if (read->table.find(path) == read->table.end()) dropped.push_back(path);
        // The old table ends up in the local result and is freed on return, outside lock_.
        configs_.swap(read->table);
    }
    // Follows the swap, so a value arriving now finds no limits for the dropped tag and cannot
    // raise the alarm again after it is cleared.
    for (const auto& path : dropped) clearForDisabledEvaluation(path, false);
    reconcileOpenRows(true);
    if (read->loaded > 0 || !dropped.empty()) {
        spdlog::info("[AlarmManager] Loaded alarm configs for {} tag(s); dropped {}.", read->loaded, dropped.size());
    }
    return true;
}

// Settles each row left open by the previous run: it becomes the current alarm of its limit, is
// closed, or is kept for a later call. Once openRows_ is empty, further calls return at once.
void AlarmManager::reconcileOpenRows(bool fromLoader) {
    std::vector<AlarmRecord> closed;
    std::vector<std::pair<std::string, std::string>> reattached;
    {
        UniqueLock lock(lock_);
        if (openRows_.empty()) return;
        std::vector<AlarmRecord> kept;
        const AlarmTime now = clock_.systemNow();
        // Ends a row as inactive. An unacknowledged one still needs an operator, so it joins the
        // current alarms as cleared, unless a newer alarm holds its key; then it is acknowledged
        // by the system, as one key can hold one alarm.
        const auto close = [&](AlarmRecord row) {
            if (row.active && row.limitKey == kPlausibilityKey) row.message += " (cleared: gateway restarted)";
            row.active = false;
            if (row.state == AlarmState::Unacknowledged) {
                const std::string key = alarmKey(row.tagPath, row.limitKey);
                if (alarms_.find(key) == alarms_.end()) {
                    alarms_.emplace(key, row);
                } else {
                    row.state = AlarmState::Acknowledged;
                    row.ackTime = now;
                    row.ackedBy = "system (superseded after restart)";
                }
            }
            // Queued while lock_ is held, so this update precedes the job of any later change to
            // the same alarm.
            enqueueJob(JournalUpdate{row});
            closed.push_back(std::move(row));
        };
        for (auto& row : openRows_) {
            if (row.limitKey == kPlausibilityKey) {
                close(std::move(row));
                continue;
            }
            const TagAlarmConfig* config = nullptr;
            std::string configPath;
            if (const auto it = configs_.find(row.tagPath); it != configs_.end()) {
                config = &it->second;
                configPath = it->first;
            } else {
                // The exact spelling failed, so paths are compared in normalised form. A match
                // makes the row take the configuration's spelling below, which later lookups by
                // key depend on.
                const std::string wanted = core::normaliseTagPath(row.tagPath);
                for (const auto& [path, c] : configs_) {
                    if (core::normaliseTagPath(path) == wanted) {
                        config = &c;
                        configPath = path;
                        break;
                    }
                }
            }
            const int slot = limitSlotIndex(row.limitKey);
            const bool enabled = config != nullptr && slot >= 0 && config->limits[static_cast<std::size_t>(slot)].enabled;
            if (!enabled) {
                // Only a call from the loader treats a missing or disabled limit as final; other
                // calls keep the row for a later one. A key that names no limit slot can never
                // match, so it is closed either way.
                if (fromLoader || slot < 0) {
                    close(std::move(row));
                } else {
                    kept.push_back(std::move(row));
                }
                continue;
            }
            const std::string key = alarmKey(configPath, row.limitKey);
            // The limit has already raised a new alarm since the start; that one stays and the old
            // row is closed.
            if (alarms_.find(key) != alarms_.end()) {
                close(std::move(row));
                continue;
            }
            row.tagPath = configPath;
            reattached.emplace_back(row.tagPath, row.limitKey);
            alarms_.emplace(key, std::move(row));
        }
        openRows_ = std::move(kept);
    }
    // Logged after lock_ is released, so a slow log sink does not hold up evaluation.
    for (const auto& [path, limit] : reattached)
        spdlog::info("[AlarmManager] Re-attached open journal row after restart: {} ({})", path, limit);
    for (const auto& row : closed)
        spdlog::info("[AlarmManager] Closed open journal row after restart: {} ({})", row.tagPath, row.limitKey);
}

}  // namespace arvane::alarms
