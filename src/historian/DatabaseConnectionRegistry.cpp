/*
 * Stores history rows in named database connections and keeps them in a shared SQLite buffer while
 * a connection cannot take them. store() writes to the backend or, when that is down or refuses
 * rows, to the buffer under the connection's name; the reconnect thread reopens lost connections
 * and sends their buffered rows through replayBuffer. History queries use the backend while it is
 * available and the buffer otherwise. lock_ guards the map and the backend pointers; an entry's
 * replayMutex keeps replay and replacement apart and is taken before lock_. start() opens the
 * buffer that all this relies on.
 */
#include "historian/DatabaseConnectionRegistry.h"

#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "historian/SqliteBackend.h"
#include "historian/TimeWeighted.h"

namespace arvane::historian {

// Opens nothing and starts no thread; both are left to start().
DatabaseConnectionRegistry::DatabaseConnectionRegistry(std::unique_ptr<SqliteBackend> buffer,
                                                       std::int64_t reconnectIntervalMs)
    : buffer_(std::move(buffer)), reconnectIntervalMs_(reconnectIntervalMs) {}

DatabaseConnectionRegistry::~DatabaseConnectionRegistry() { stop(); }

// Checks the name twice: first under the shared lock, to refuse a duplicate before opening
// anything, and again under the exclusive lock, because another caller may have added the name
// while the backend was connecting.
bool DatabaseConnectionRegistry::addConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend) {
    {
        std::shared_lock lock(lock_);
        if (connections_.count(name) != 0) {
            spdlog::warn("[DatabaseConnectionRegistry] addConnection: name '{}' already exists.", name);
            return false;
        }
    }
    auto entry = std::make_shared<Connection>();
    entry->name = name;
    entry->backend = std::move(backend);
    // Before start() the backend is registered as it is, since start() connects every registered
    // entry. Once running, it has to be opened here.
    const bool hot = running_;
    // Opened before it is visible, so a slow server holds no lock.
    const bool open = hot ? entry->backend->connect() : entry->backend->isConnected();
    {
        std::unique_lock lock(lock_);
        if (connections_.count(name) != 0) {
            lock.unlock();
            spdlog::warn("[DatabaseConnectionRegistry] addConnection: name '{}' already exists.", name);
            // The caller that lost the race has already opened its backend, so it is closed before
            // it is dropped.
            entry->backend->disconnect();
            return false;
        }
        // An entry that could not be opened is registered all the same; the reconnect thread picks
        // up entries that are not available.
        entry->available = open;
        connections_.emplace(name, entry);
    }
    if (hot && open) {
        spdlog::info("[DatabaseConnectionRegistry] Hot-added connection '{}' opened.", name);
    } else if (hot) {
        spdlog::warn("[DatabaseConnectionRegistry] Hot-added connection '{}' unavailable, buffering.", name);
    }
    spdlog::info("[DatabaseConnectionRegistry] Connection '{}' registered.", name);
    return true;
}

// Opens the new backend before touching the entry, so a failure leaves the old one working. After
// the swap the buffered rows are replayed into the new backend on the calling thread, which can
// take as long as the buffer is large. The result is true once the swap is done, even if that
// replay then loses the connection.
bool DatabaseConnectionRegistry::replaceConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend,
                                                   std::string* error) {
    const auto refuse = [&](const std::string& reason) {
        spdlog::warn("[DatabaseConnectionRegistry] replaceConnection '{}': {}; the existing backend stays.", name,
                     reason);
        if (error != nullptr) *error = reason;
        return false;
    };
    if (!backend) return refuse("no replacement backend");
    std::shared_ptr<Connection> entry;
    {
        std::shared_lock lock(lock_);
        const auto it = connections_.find(name);
        if (it == connections_.end()) return refuse("no such connection");
        entry = it->second;
    }
    std::shared_ptr<IHistorianBackend> fresh(std::move(backend));
    try {
        if (!fresh->connect()) {
            fresh->disconnect();
            return refuse("the new connection could not be opened");
        }
    } catch (const std::exception& e) {
        return refuse(std::string("the new connection could not be opened: ") + e.what());
    }
    std::shared_ptr<IHistorianBackend> old;
    {
        std::lock_guard replay(entry->replayMutex);  // waits for a replay of the old backend to end
        {
            std::unique_lock lock(lock_);
            const auto it = connections_.find(name);
            // The entry was looked up before the connect, so it may have been removed since, or
            // removed and added again under the same name; comparing the pointers catches both.
            if (it == connections_.end() || it->second != entry) {
                lock.unlock();
                fresh->disconnect();
                return refuse("the connection was removed meanwhile");
            }
            old = std::exchange(entry->backend, fresh);
            // The refusals counted so far were those of the old backend, so the new one starts
            // with a clean count.
            entry->rejectedPageFirstRowId = 0;
            entry->rejectCount = 0;
            entry->available = true;
            // If the replay below ends early, pending is still set and the reconnect thread goes
            // on with it.
            entry->pending = true;
        }
        // Called with replayMutex held but without lock_, which replayBuffer takes exclusively
        // itself; holding it here would deadlock.
        if (replayBuffer(*entry, *fresh) == ReplayEnd::Lost) entry->available = false;
    }
    // Closed after both locks are released, so a slow disconnect blocks no other caller. A store
    // that copied the old pointer earlier keeps the object alive until it returns.
    if (old) old->disconnect();
    spdlog::info("[DatabaseConnectionRegistry] Connection '{}' replaced.", name);
    return true;
}

// Takes the entry out of the map first, so new calls no longer find it, then waits for a running
// replay before it closes the backend. Rows buffered under the name are not deleted here.
bool DatabaseConnectionRegistry::removeConnection(const std::string& name) {
    std::shared_ptr<Connection> entry;
    {
        std::unique_lock lock(lock_);
        const auto it = connections_.find(name);
        if (it == connections_.end()) {
            lock.unlock();
            spdlog::warn("[DatabaseConnectionRegistry] removeConnection: '{}' not found.", name);
            return false;
        }
        entry = std::move(it->second);
        connections_.erase(it);
    }
    entry->available = false;
    std::shared_ptr<IHistorianBackend> backend;
    {
        std::lock_guard replay(entry->replayMutex);
        // replaceConnection swaps the pointer with replayMutex held, so this read is sound without
        // lock_.
        backend = entry->backend;
    }
    if (backend) backend->disconnect();
    spdlog::info("[DatabaseConnectionRegistry] Connection '{}' removed.", name);
    return true;
}

// Does nothing when already running. The buffer is required and a failure to open it throws,
// whereas a database that does not connect is marked unavailable and its rows are buffered.
void DatabaseConnectionRegistry::start() {
    if (running_) return;
    if (!buffer_ || !buffer_->connect()) {
        spdlog::critical("[DatabaseConnectionRegistry] Shared buffer failed to open. Cannot continue.");
        throw std::runtime_error("DatabaseConnectionRegistry: shared buffer failed to open");
    }
    // The entries are copied so that connecting, which may be slow, does not hold lock_.
    std::vector<std::shared_ptr<Connection>> entries;
    {
        std::shared_lock lock(lock_);
        for (const auto& [name, c] : connections_) entries.push_back(c);
    }
    for (const auto& c : entries) {
        c->available = c->backend->connect();
        c->pending = c->available.load();  // rows may wait from an earlier run
        if (c->available) {
            spdlog::info("[DatabaseConnectionRegistry] Connection '{}' opened.", c->name);
        } else {
            spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Buffering locally.", c->name);
        }
    }
    {
        std::lock_guard lock(wakeMutex_);
        // Set before the thread exists, because reconnectLoop ends as soon as it sees running_
        // false.
        running_ = true;
        stopping_ = false;
        wakeRequested_ = true;  // replay what an earlier run left at once
    }
    reconnectThread_ = std::thread([this] { reconnectLoop(); });
    spdlog::info("[DatabaseConnectionRegistry] Started. {} connection(s) registered.", entries.size());
}

// The order matters: end the thread first, then close the backends it might be using, and the
// buffer last. A second call finds running_ already false and returns at once.
void DatabaseConnectionRegistry::stop() {
    {
        std::lock_guard lock(wakeMutex_);
        if (!running_.exchange(false)) return;
        // replayBuffer looks at this flag between pages, so the join below waits for the current
        // page and not for the whole buffer. It is set under wakeMutex_, so the thread cannot test
        // its condition, miss the change and then sleep through the notification.
        stopping_ = true;
    }
    wakeCondition_.notify_all();
    if (reconnectThread_.joinable()) reconnectThread_.join();
    std::vector<std::shared_ptr<IHistorianBackend>> backends;
    {
        std::shared_lock lock(lock_);
        for (const auto& [name, c] : connections_) {
            c->available = false;
            backends.push_back(c->backend);
        }
    }
    for (const auto& b : backends) b->disconnect();
    if (buffer_) buffer_->disconnect();
    spdlog::info("[DatabaseConnectionRegistry] Stopped.");
}

// The request is kept as a flag, so one made while a cycle is running is not lost: the next wait
// returns immediately.
void DatabaseConnectionRegistry::wake() {
    {
        std::lock_guard lock(wakeMutex_);
        wakeRequested_ = true;
    }
    wakeCondition_.notify_all();
}

// Runs a cycle after each interval, or sooner when wake() asks for one.
void DatabaseConnectionRegistry::reconnectLoop() {
    std::unique_lock lock(wakeMutex_);
    while (running_) {
        wakeCondition_.wait_for(lock, std::chrono::milliseconds(reconnectIntervalMs_),
                                [this] { return !running_ || wakeRequested_; });
        if (!running_) break;
        // Cleared before the cycle and not after it, so that a request made during the cycle leads
        // to another one.
        wakeRequested_ = false;
        // Released during the cycle, so wake() and stop() do not wait for a slow server.
        lock.unlock();
        // An exception that left the thread function would terminate the process; logging it
        // leaves the next cycle to try again.
        try {
            reconnectCycle();
        } catch (const std::exception& e) {
            spdlog::error("[DatabaseConnectionRegistry] Reconnect cycle failed: {}", e.what());
        }
        lock.lock();
    }
}

// Handles the entries that are down or still have a replay to do, one after another, so a slow
// connection delays those after it. The list is copied first, and each entry is looked up again
// once its replayMutex is held.
void DatabaseConnectionRegistry::reconnectCycle() {
    std::vector<std::shared_ptr<Connection>> due;
    {
        std::shared_lock lock(lock_);
        for (const auto& [name, c] : connections_) {
            if (!c->available || c->pending) due.push_back(c);
        }
    }
    for (const auto& c : due) {
        if (!running_) return;
        std::lock_guard replay(c->replayMutex);
        std::shared_ptr<IHistorianBackend> backend;
        {
            std::shared_lock lock(lock_);
            const auto it = connections_.find(c->name);
            if (it == connections_.end() || it->second != c) continue;  // removed meanwhile
            backend = c->backend;
        }
        if (!c->available) {
            spdlog::debug("[DatabaseConnectionRegistry] Attempting reconnect for '{}'.", c->name);
            bool back = false;
            try {
                back = backend->reconnect();
            } catch (const std::exception& e) {
                spdlog::error("[DatabaseConnectionRegistry] Reconnect of '{}' failed: {}", c->name, e.what());
            }
            // Still down: the entry stays unavailable and is tried again in the next cycle.
            if (!back) continue;
            spdlog::info("[DatabaseConnectionRegistry] Connection '{}' reconnected. Replaying buffer.", c->name);
            c->pending = true;
            // Set before the replay, so new rows go straight to the server from here on and may
            // arrive ahead of older buffered ones.
            c->available = true;
        }
        // A result of Stopped or Refused leaves pending set, which brings the entry back in a
        // later cycle; Lost also means it has to reconnect first.
        if (replayBuffer(*c, *backend) == ReplayEnd::Lost) c->available = false;
    }
}

// Finds the rows a backend refuses by halving a batch that it refused as a whole, storing the good
// rows on the way. With 8 rows of which row 5 is bad, 0-3 are stored, 4-7 and 4-5 are refused, 4
// is stored, 5 is recorded and 6-7 are stored. False means the connection was lost; the list is
// then incomplete and some rows may already be stored. Halves are sent again after a refusal, so a
// store that throws must not have kept part of its batch.
bool DatabaseConnectionRegistry::isolateRefused(IHistorianBackend& backend, std::span<const HistoryRecord> rows,
                                                std::size_t offset,
                                                std::vector<std::pair<std::size_t, std::string>>& refused) {
    // A single row gives an empty first half, which is skipped, and is tried once more as the
    // second, so the recursion ends.
    const std::size_t half = rows.size() / 2;
    const std::span<const HistoryRecord> parts[2] = {rows.first(half), rows.subspan(half)};
    std::size_t at = offset;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        try {
            backend.store(part);
            // A store can return normally although the connection dropped, so success also needs a
            // connected backend.
            if (!backend.isConnected()) return false;
        } catch (const std::exception& e) {
            if (!backend.isConnected()) return false;
            if (part.size() == 1) {
                // The position counts from the start of the caller's batch and not of this half,
                // which is why at is passed down as the offset.
                refused.emplace_back(at, e.what());
            } else if (!isolateRefused(backend, part, at, refused)) {
                return false;
            }
        }
        at += part.size();
    }
    return true;
}

// Sends the buffered rows of one connection page by page, deleting each page after it was stored.
// The caller holds the entry's replayMutex and must not hold lock_. Drained means the buffer was
// empty at the end, Stopped that stop() was called, Refused that the server is up but rejected a
// page, and Lost that the connection or the buffer failed.
DatabaseConnectionRegistry::ReplayEnd DatabaseConnectionRegistry::replayBuffer(Connection& c,
                                                                               IHistorianBackend& backend) {
    std::int64_t after = 0;
    std::uint64_t total = 0;
    const auto fail = [&](const std::string& why) {
        spdlog::error("[DatabaseConnectionRegistry] Replay failed for '{}' after {} record(s): {}. Buffer kept; "
                      "aborting cycle.",
                      c.name, total, why);
    };
    try {
        while (true) {
            if (stopping_) return ReplayEnd::Stopped;
            BufferPage page = buffer_->readBufferPage(c.name, after, kReplayPageRows);
            if (page.rowsRead == 0) {
                // Refused rows of a live store reach the buffer under the
                // shared lock; nothing can slip in while this one is held.
                std::unique_lock lock(lock_);
                if (buffer_->readBufferPage(c.name, after, 1).rowsRead != 0) continue;
                c.pending = false;
                lock.unlock();
                if (total > 0) {
                    spdlog::info("[DatabaseConnectionRegistry] Buffer replay complete for '{}' ({} records).", c.name,
                                 total);
                } else {
                    spdlog::debug("[DatabaseConnectionRegistry] Buffer empty for connection '{}'.", c.name);
                }
                return ReplayEnd::Drained;
            }
            // A page can count rows without yielding records; it is then pruned below without a
            // store.
            if (!page.records.empty()) {
                std::string error;
                bool stored = false;
                try {
                    backend.store(page.records);
                    stored = backend.isConnected();
                    if (!stored) error = "Connection lost during replay";
                } catch (const std::exception& e) {
                    error = e.what();
                }
                // Tells a lost connection, where the page is kept for after a reconnect, from a
                // refusal by a live server, which counts towards the limit.
                if (!stored && !backend.isConnected()) {
                    fail(error);
                    return ReplayEnd::Lost;
                }
                if (stored) {
                    total += page.records.size();
                } else {
                    // Refusals are counted for one page, known by its first row id; a different
                    // page starts again at 1. Below the limit the replay stops and leaves the page
                    // for a later cycle, since the cause may be temporary. At the limit the page
                    // is split, so a few bad rows do not block the rows behind them for good.
                    if (page.firstRowId != c.rejectedPageFirstRowId) {
                        c.rejectedPageFirstRowId = page.firstRowId;
                        c.rejectCount = 1;
                    } else {
                        ++c.rejectCount;
                    }
                    if (c.rejectCount < kReplayRejectLimit) {
                        fail(error);
                        return ReplayEnd::Refused;
                    }
                    std::vector<std::pair<std::size_t, std::string>> refused;
                    if (!isolateRefused(backend, page.records, 0, refused)) {
                        c.rejectCount = kReplayRejectLimit - 1;  // the next refusal splits at once
                        fail("Connection lost during replay");
                        return ReplayEnd::Lost;
                    }
                    for (const auto& [index, why] : refused) {
                        // The index was found in page.records and is used on page.rowIds, so the
                        // two must list the same rows in the same order.
                        buffer_->deadLetterBufferRows(c.name, page.rowIds[index], page.rowIds[index], why,
                                                      c.rejectCount);
                    }
                    spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' rejected a replay page {} times ({}); "
                                 "{} row(s) moved to dead_letter, {} stored. Replay continues.",
                                 c.name, c.rejectCount, error, refused.size(), page.records.size() - refused.size());
                    total += page.records.size() - refused.size();
                }
            }
            c.rejectedPageFirstRowId = 0;
            c.rejectCount = 0;
            // Pruned after the store and not before it, so a crash between the two sends the page
            // again instead of losing it.
            buffer_->pruneBufferThroughRowid(c.name, page.lastRowId);
            after = page.lastRowId;
        }
    } catch (const std::exception& e) {
        fail(e.what());
        return ReplayEnd::Lost;
    }
}

// Rows go to the backend when it is available and otherwise to the buffer. The result is true for
// an empty batch and also for an unknown connection, whose rows are dropped with a warning; when
// rows are buffered, it is what the buffer reports.
bool DatabaseConnectionRegistry::store(const std::string& name, std::span<const HistoryRecord> rows) {
    if (rows.empty()) return true;
    std::shared_ptr<Connection> c;
    std::shared_ptr<IHistorianBackend> backend;
    {
        std::shared_lock lock(lock_);
        const auto it = connections_.find(name);
        if (it == connections_.end()) {
            spdlog::warn("[DatabaseConnectionRegistry] store(): unknown connection '{}'. Dropping {} record(s).",
                         name, rows.size());
            return true;
        }
        c = it->second;
        // Copied under the lock, so replaceConnection can swap the pointer while this call goes on
        // with the backend it started with.
        backend = c->backend;
    }
    std::vector<HistoryRecord> toBuffer;
    std::span<const HistoryRecord> buffered = rows;
    if (c->available) {
        std::string failure;
        bool lost = false;
        try {
            backend->store(rows);
            if (backend->isConnected()) return true;
            failure = "Connection lost during store";
            lost = true;
        } catch (const std::exception& e) {
            failure = e.what();
            lost = !backend->isConnected();
        }
        std::vector<std::pair<std::size_t, std::string>> refused;
        // The server is up but refused the batch, so the batch is split to find out which rows it
        // objects to.
        if (!lost) lost = !isolateRefused(*backend, rows, 0, refused);
        // A server that refuses every row (a dropped table, a full disk) is
        // treated as down: the reconnect thread then retries it at its own
        // pace instead of every flush splitting every batch.
        if (!lost && rows.size() > 1 && refused.size() == rows.size()) {
            lost = true;
            failure = refused.front().second;
        }
        if (!lost) {
            // The server refused some rows while staying up: the others are
            // stored; the refused wait in the buffer to be retried and, past
            // the retry limit, dead-lettered. The connection stays up.
            for (const auto& [index, why] : refused) toBuffer.push_back(rows[index]);
            spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' refused {} of {} row(s) ({}); they wait in the "
                         "buffer for retry.",
                         name, refused.size(), rows.size(), refused.empty() ? failure : refused.front().second);
            // The span points into toBuffer, so it is set after the last push_back, which could
            // move the elements.
            buffered = toBuffer;
            // When the halves went through although the whole batch did not, nothing is left to
            // buffer.
            if (buffered.empty()) return true;
            c->pending = true;
        } else {
            // Later stores go directly to the buffer until the reconnect thread has the connection
            // open again. The whole batch is buffered, not just its refused rows.
            c->available = false;
            spdlog::error("[DatabaseConnectionRegistry] Connection '{}' store failed: {}. Buffering.", name, failure);
        }
    }
    std::shared_lock lock(lock_);
    return buffer_->storeTagged(buffered, name);
}

std::map<std::string, bool> DatabaseConnectionRegistry::connectionStatus() const {
    std::shared_lock lock(lock_);
    std::map<std::string, bool> out;
    for (const auto& [name, c] : connections_) out.emplace(name, c->available.load());
    return out;
}

std::string DatabaseConnectionRegistry::backendType(const std::string& name) const {
    std::shared_lock lock(lock_);
    const auto it = connections_.find(name);
    if (it == connections_.end() || !it->second->backend) return {};
    return it->second->backend->backendType();
}

// Reads the buffer without looking the name up, so the entries of a removed connection can still
// be read.
std::vector<DeadLetterEntry> DatabaseConnectionRegistry::deadLetters(const std::string& name) const {
    return buffer_->readDeadLetters(name);
}

// Deletes expired rows in batches from the buffer and the available backends until nothing is left
// or the deadline has passed. The deadline is an absolute reading of steadyClockNow, not a
// duration. It is checked after a batch that removed something, so each step makes some progress
// even when called late.
DatabaseConnectionRegistry::PruneStep DatabaseConnectionRegistry::pruneExpiredStep(TimePoint cutoff,
                                                                                   std::uint64_t batchSize,
                                                                                   std::int64_t deadlineSteadyNs,
                                                                                   bool fullPass) {
    PruneStep step;
    if (batchSize == 0) return step;
    std::vector<std::shared_ptr<IHistorianBackend>> targets;
    {
        std::shared_lock lock(lock_);
        for (const auto& [name, c] : connections_) {
            if (c->available) targets.push_back(c->backend);
        }
    }
    // The bare pointers stay valid because targets holds a shared pointer to each backend for the
    // whole step.
    std::vector<IHistorianBackend*> order;
    if (buffer_ && buffer_->isConnected()) order.push_back(buffer_.get());
    for (const auto& t : targets) order.push_back(t.get());
    if (order.empty()) {
        pruneTarget_ = 0;
        return step;
    }
    // Resumes at the target where the last step ran out of time, so a large first target does not
    // starve the others: with three targets and a stop at 1, the next step visits 1, 2 and 0. The
    // remainder keeps the index in range if connections have gone since.
    std::size_t index = pruneTarget_ % order.size();
    for (std::size_t done = 0; done < order.size(); ++done) {
        while (true) {
            const std::uint64_t removed = order[index]->pruneExpiredBatch(cutoff, batchSize, fullPass);
            // A batch that removes nothing means this target is done.
            if (removed == 0) break;
            step.removed += removed;
            if (core::steadyClockNow() >= deadlineSteadyNs) {
                pruneTarget_ = index;
                step.complete = false;
                return step;
            }
        }
        index = (index + 1) % order.size();
    }
    pruneTarget_ = 0;
    return step;
}

// Throws for an unknown name, so the queries below report a mistyped connection instead of an
// empty result.
std::shared_ptr<DatabaseConnectionRegistry::Connection> DatabaseConnectionRegistry::find(
    const std::string& name) const {
    std::shared_lock lock(lock_);
    const auto it = connections_.find(name);
    if (it == connections_.end()) {
        throw std::runtime_error("DatabaseConnectionRegistry: unknown connection '" + name + "'");
    }
    return it->second;
}

// For raw SQL, which is not redirected to the buffer: without the database there is no answer, so
// it throws.
std::shared_ptr<DatabaseConnectionRegistry::Connection> DatabaseConnectionRegistry::availableOrThrow(
    const std::string& name) const {
    auto c = find(name);
    if (!c->available) {
        throw std::runtime_error("DatabaseConnectionRegistry: connection '" + name + "' is unavailable");
    }
    return c;
}

namespace {

// The backend of an entry, read under the registry's lock, kept alive for
// the call without holding the lock across it.
template <typename Entry>
std::shared_ptr<IHistorianBackend> backendOf(const Entry& c, std::shared_mutex& lock) {
    std::shared_lock guard(lock);
    return c->backend;
}

}  // namespace

// The buffer holds the rows of all connections, so it is asked with the connection's name, while
// the database itself gets an empty one.
std::optional<HistoryRecord> DatabaseConnectionRegistry::queryLatest(const std::string& name,
                                                                     const std::string& tagPath) const {
    const auto c = find(name);
    if (c->available) return backendOf(c, lock_)->queryLatest(tagPath, "");
    return buffer_->queryLatest(tagPath, name);
}

// Reads one source and does not merge them: rows still waiting in the buffer are missing while the
// database is available, and during an outage just the waiting rows are found, as delivered ones
// have been pruned.
std::vector<HistoryRecord> DatabaseConnectionRegistry::queryRange(const std::string& name, const std::string& tagPath,
                                                                  TimePoint from, TimePoint to,
                                                                  std::size_t maxRows) const {
    const auto c = find(name);
    if (c->available) return backendOf(c, lock_)->queryRange(tagPath, from, to, "", maxRows);
    spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Querying buffer for '{}'.", name, tagPath);
    return buffer_->queryRange(tagPath, from, to, name, maxRows);
}

// The buckets are computed by whichever source answers, with the same fallback as queryRange.
std::vector<AggregatedBucket> DatabaseConnectionRegistry::queryAggregated(const std::string& name,
                                                                          const std::string& tagPath, TimePoint from,
                                                                          TimePoint to, std::int32_t buckets) const {
    const auto c = find(name);
    if (c->available) return backendOf(c, lock_)->queryAggregated(tagPath, from, to, buckets, "");
    spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Querying buffer (aggregated) for '{}'.",
                 name, tagPath);
    return buffer_->queryAggregated(tagPath, from, to, buckets, name);
}

// Both branches run the same computation and differ in the source of the raw rows, so the options
// apply to the buffer as well.
std::vector<AggregatedBucket> DatabaseConnectionRegistry::queryTimeWeighted(const std::string& name,
                                                                            const std::vector<std::string>& paths,
                                                                            TimePoint from, TimePoint to,
                                                                            std::int32_t buckets,
                                                                            const TimeWeightedOptions& options) const {
    const auto c = find(name);
    if (c->available) return computeTimeWeighted(*backendOf(c, lock_), paths, from, to, buckets, "", options);
    spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Querying buffer (time-weighted) for '{}'.",
                 name, paths.empty() ? std::string() : paths.front());
    return computeTimeWeighted(*buffer_, paths, from, to, buckets, name, options);
}

std::vector<TextRow> DatabaseConnectionRegistry::runQuery(const std::string& name, const std::string& sql) const {
    // The shared pointer returned by backendOf lives until the end of the statement, so the
    // backend survives a replacement or removal during the query.
    return backendOf(availableOrThrow(name), lock_)->runQuery(sql);
}

std::vector<JsonRow> DatabaseConnectionRegistry::runQuery(const std::string& name, const std::string& sql,
                                                          const SqlParams& params) const {
    return backendOf(availableOrThrow(name), lock_)->runQuery(sql, params);
}

std::optional<std::size_t> DatabaseConnectionRegistry::explainQuery(const std::string& name, const std::string& sql,
                                                                    const SqlParams& params) const {
    return backendOf(availableOrThrow(name), lock_)->explainQuery(sql, params);
}

// Unlike store(), a statement is not kept for later: if the connection is down it throws and
// nothing is queued.
std::int32_t DatabaseConnectionRegistry::runNonQuery(const std::string& name, const std::string& sql) const {
    return backendOf(availableOrThrow(name), lock_)->runNonQuery(sql);
}

std::int32_t DatabaseConnectionRegistry::runNonQuery(const std::string& name, const std::string& sql,
                                                     const SqlParams& params) const {
    return backendOf(availableOrThrow(name), lock_)->runNonQuery(sql, params);
}

}  // namespace arvane::historian
