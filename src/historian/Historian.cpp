/*
 * Queues history rows in memory and writes them to the registry from a background thread. enqueue
 * appends under bufferMutex_; flush empties the queue under that lock, then stores the rows
 * without it, grouped by connection name, and puts rows that could be written nowhere back at the
 * front. After each flush the same thread turns to the periodic samples and retention. The queue
 * is bounded, and the oldest rows give way when it is full. stop joins the thread and drains the
 * queue before it stops the registry.
 */
#include "historian/Historian.h"

#include <algorithm>
#include <iterator>

#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/IHistorianBackend.h"

namespace arvane::historian {
namespace {

constexpr std::int64_t kMinFlushIntervalMs = 50;
constexpr std::int64_t kMaxFlushIntervalMs = 3600000;
// 100 years of 365 days, a span that still fits in a signed 64-bit count of nanoseconds.
constexpr std::int64_t kMaxRetentionHours = 876000;
constexpr std::int64_t kBufferWarningGapMs = 5000;

}  // namespace

Historian::Historian(std::unique_ptr<DatabaseConnectionRegistry> registry, HistorianOptions options)
    : options_(options), registry_(std::move(registry)) {
    // Going through the setters applies their limits to the options too. setFlushInterval also
    // leaves a wake request behind, so the first pass of the flush thread does not wait out an
    // interval.
    setRetentionHours(options_.retentionHours);
    setFlushInterval(options_.flushIntervalMs);
}

Historian::~Historian() {
    stop();
    registry_.reset();
}

bool Historian::start() {
    if (running_) return true;
    if (!registry_) {
        spdlog::error("[Historian] No DatabaseConnectionRegistry provided. Cannot start.");
        return false;
    }
    try {
        registry_->start();
    } catch (const std::exception& e) {
        spdlog::critical("[Historian] Registry failed to start: {}", e.what());
        return false;
    }
    // Must be set before the thread is created: flushLoop returns as soon as it reads false.
    running_ = true;
    flushThread_ = std::thread([this] { flushLoop(); });
    spdlog::info("[Historian] Started. Flush interval: {} ms.", flushInterval());
    return true;
}

void Historian::stop() {
    // The exchange lets one caller do the shutdown; a second call, or one without a successful
    // start, returns here.
    if (!running_.exchange(false)) return;
    {
        // Holding the mutex for a moment means flushLoop is either already waiting or has yet to
        // check running_. Otherwise the notify could fall between its check and its wait, and the
        // join would last up to a whole flush interval.
        std::lock_guard lock(bufferMutex_);
    }
    wake_.notify_one();
    if (flushThread_.joinable()) flushThread_.join();
    flush();
    while (writeInitialSamples() > 0) {
    }
    flush();
    // From here on rows are refused (and counted); what arrived since the last
    // flush is written now, while the registry still runs.
    std::vector<HistoryRecord> last;
    {
        std::lock_guard lock(bufferMutex_);
        // Closing and taking the last rows under one lock leaves no gap: a concurrent row is
        // either in this batch or refused by enqueue.
        closed_ = true;
        last.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
        buffer_.clear();
    }
    if (registry_) {
        const std::vector<HistoryRecord> lost = storeGroups(std::move(last));
        if (!lost.empty()) {
            spdlog::error("[Historian] {} history record(s) could be neither stored nor buffered at stop; they are lost.",
                          lost.size());
        }
        registry_->stop();
    }
    spdlog::info("[Historian] Stopped.");
}

// True means an older row was dropped to make room, not that this one was accepted: a refused row
// returns false as well. With a limit of 3 and a, b, c queued, adding d leaves b, c, d and returns
// true.
bool Historian::enqueue(HistoryRecord record) {
    if (record.value.valueless_by_exception()) {
        if (skippedEmptyValues_.fetch_add(1) == 0) {
            spdlog::warn("[Historian] A history row for '{}' holds no value; such rows are skipped and counted.",
                         record.tagPath);
        }
        return false;
    }
    std::unique_lock lock(bufferMutex_);
    if (closed_) {
        lock.unlock();
        if (refusedAfterStop_.fetch_add(1) == 0) {
            spdlog::warn("[Historian] A history row for '{}' arrived after the historian stopped; it is not written "
                         "(later ones are counted).",
                         record.tagPath);
        }
        return false;
    }
    bool dropped = false;
    // A limit of zero or less counts as 1; zero would pop from an empty queue, and a negative one
    // would turn into a huge size.
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(options_.maxBufferedRecords, 1));
    if (buffer_.size() >= cap) {
        buffer_.pop_front();
        ++droppedBufferFull_;
        dropped = true;
    }
    buffer_.push_back(std::move(record));
    return dropped;
}

void Historian::warnBufferFull() {
    const std::int64_t now = core::steadyClockNow() / 1000000;
    std::int64_t last = lastBufferWarningMs_.load();
    if (now - last <= kBufferWarningGapMs) return;
    // When several threads get this far together, the one whose exchange succeeds logs and the
    // others leave.
    if (!lastBufferWarningMs_.compare_exchange_strong(last, now)) return;
    spdlog::warn("[Historian] In-memory buffer reached {} records — dropping oldest. Primary DB or flush thread may be "
                 "wedged.",
                 options_.maxBufferedRecords);
}

// Returns the rows the registry could write nowhere, for the caller to keep or report. Needs a
// registry. Order is kept within a connection but not between connections.
std::vector<HistoryRecord> Historian::storeGroups(std::vector<HistoryRecord> rows) {
    // Most flushes hold rows of one connection: they go as they are.
    const bool oneConnection = std::all_of(rows.begin(), rows.end(), [&rows](const HistoryRecord& r) {
        return r.connectionName == rows.front().connectionName;
    });
    if (oneConnection && !rows.empty()) {
        if (registry_->store(rows.front().connectionName, rows)) return {};
        return rows;
    }
    std::unordered_map<std::string, std::vector<HistoryRecord>> groups;
    for (HistoryRecord& r : rows) groups[r.connectionName].push_back(std::move(r));
    std::vector<HistoryRecord> failed;
    for (auto& [name, group] : groups) {
        if (registry_->store(name, group)) continue;
        failed.insert(failed.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    }
    // The rows were moved from, but the vector still has its original size, so the count is right.
    spdlog::debug("[Historian] Flushed {} records across {} connection(s).", rows.size(), groups.size());
    return failed;
}

void Historian::requeueFront(std::vector<HistoryRecord> rows) {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(bufferMutex_);
        const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(options_.maxBufferedRecords, 1));
        // Newer rows may have arrived during the failed write. With a limit of 10, 7 queued and 5
        // returning, room is 3, so the first 2 are dropped and the other 3 go in front.
        const std::size_t room = buffer_.size() >= cap ? 0 : cap - buffer_.size();
        // The requeued rows are the oldest: when not all fit, the oldest go.
        const std::size_t keep = std::min(room, rows.size());
        dropped = rows.size() - keep;
        buffer_.insert(buffer_.begin(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(dropped)),
                       std::make_move_iterator(rows.end()));
    }
    if (dropped > 0) {
        droppedBufferFull_ += dropped;
        warnBufferFull();
    }
}

void Historian::flush() {
    std::vector<HistoryRecord> taken;
    {
        std::lock_guard lock(bufferMutex_);
        if (buffer_.empty()) return;
        taken.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
        buffer_.clear();
    }
    if (!registry_) return;
    std::vector<HistoryRecord> failed = storeGroups(std::move(taken));
    if (failed.empty()) return;
    spdlog::warn("[Historian] {} record(s) could be neither stored nor buffered; kept in memory for the next flush.",
                 failed.size());
    requeueFront(std::move(failed));
}

void Historian::flushLoop() {
    while (running_) {
        {
            std::unique_lock lock(bufferMutex_);
            // Fixed once per pass, so spurious wakeups do not push the flush back.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(flushIntervalMs_.load());
            while (true) {
                if (!running_) break;
                if (wakeRequested_.exchange(false)) break;
                wake_.wait_until(lock, deadline);
                if (std::chrono::steady_clock::now() < deadline) continue;
                // The flush about to run also serves a request that came in at the deadline; left
                // set, it would cause a second one straight away.
                if (running_) wakeRequested_ = false;
                break;
            }
        }
        try {
            flush();
            writePeriodicSamples(core::steadyClockNow());
            runRetention(core::steadyClockNow());
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the process. The rest of this
            // cycle is skipped and the loop goes on.
            spdlog::error("[Historian] Flush cycle failed: {}", e.what());
        }
    }
}

void Historian::writePeriodicSamples(std::int64_t nowSteadyNs) {
    writeInitialSamples();
    writeHeartbeats(nowSteadyNs);
}

void Historian::setFlushInterval(std::int64_t ms) {
    flushIntervalMs_ = std::clamp(ms, kMinFlushIntervalMs, kMaxFlushIntervalMs);
    // Ends the current wait, whose deadline still comes from the old interval. The flag is set
    // before the mutex is taken, so the waiting thread cannot miss it.
    wakeRequested_ = true;
    {
        std::lock_guard lock(bufferMutex_);
    }
    wake_.notify_all();
}

// Only the upper end is limited; zero and negative values pass unchanged.
void Historian::setRetentionHours(std::int64_t hours) { retentionHours_ = std::min(hours, kMaxRetentionHours); }

void Historian::setTagReader(TagReader reader) {
    std::lock_guard lock(mainMutex_);
    std::swap(tagReader_, reader);
    // Destroys the previous reader while mainMutex_ is still held.
    reader = nullptr;
}

void Historian::setRetentionProvider(RetentionProvider provider) {
    std::lock_guard lock(retentionMutex_);
    std::swap(retentionProvider_, provider);
    provider = nullptr;
}

void Historian::addConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend) {
    if (registry_) registry_->addConnection(name, std::move(backend));
}

bool Historian::replaceConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend,
                                  std::string* error) {
    if (!registry_) {
        if (error != nullptr) *error = "no historian registry";
        return false;
    }
    return registry_->replaceConnection(name, std::move(backend), error);
}

std::map<std::string, bool> Historian::connectionStatus() const {
    if (!registry_) return {};
    return registry_->connectionStatus();
}

// The counters are read one after another, so under load they need not belong to the same instant.
HistorianLosses Historian::losses() const noexcept {
    return {droppedBufferFull_.load(), skippedEmptyValues_.load(), refusedAfterStop_.load()};
}

// Rows a running flush has already taken out are not counted.
std::size_t Historian::bufferedCount() const {
    std::lock_guard lock(bufferMutex_);
    return buffer_.size();
}

}  // namespace arvane::historian
