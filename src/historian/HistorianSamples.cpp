// Tag changes, routing changes, heartbeats and initial samples of Historian.
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "core/base/ValueText.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"

namespace arvane::historian {
namespace {

// Keeps the two parts apart: without a separator, "ab" + "c" and "a" + "bc" would yield the same
// key.
constexpr char kSeedKeySeparator = '\x1f';

std::string seedKey(const std::string& connection, const std::string& tagPath) {
    std::string key = connection;
    key.push_back(kSeedKeySeparator);
    key += tagPath;
    return key;
}

struct LatestReading {
    TagValue value;
    TagQuality quality;
    TimePoint timestamp;
};

}  // namespace

// Events without a history connection and commanded ones are not recorded. The row is queued
// before mainMutex_ is taken, so the two locks are not nested here.
void Historian::onTagChange(const core::TagChangeEvent& event) {
    if (event.historyConnection.empty() || event.commanded) return;
    HistoryRecord r{event.fullPath, event.value, event.quality, event.timestamp, event.historyConnection};
    if (enqueue(std::move(r))) warnBufferFull();
    // The atomic count spares tag changes the main mutex while no tag has a heartbeat.
    if (heartbeatCount_.load() == 0) return;
    const std::int64_t now = core::steadyClockNow();
    std::lock_guard lock(mainMutex_);
    // Only the activity time moves; the queued due time stays as it is, and writeHeartbeats
    // postpones it when it comes up.
    if (const auto it = heartbeats_.find(event.fullPath); it != heartbeats_.end()) it->second.lastActivity = now;
}

// The caller must hold mainMutex_. A priority queue cannot drop an inner item, so an older one for
// the same tag stays queued and is recognised as outdated because its time no longer equals `due`.
void Historian::scheduleHeartbeat(const std::string& tagPath, std::int64_t due) {
    const auto it = heartbeats_.find(tagPath);
    if (it == heartbeats_.end()) return;
    it->second.due = due;
    heartbeatQueue_.emplace(due, tagPath);
}

// Keeps the heartbeat entry in step with the route, then queues an initial sample if the route has
// just opened. A heartbeat needs both a connection and a positive interval; otherwise the entry is
// removed.
void Historian::onHistoryRoutingChange(const core::HistoryRoutingChange& change) {
    const std::int64_t now = core::steadyClockNow();
    std::lock_guard lock(mainMutex_);
    if (!change.historyConnection.empty() && change.maxIntervalSec > 0) {
        const std::int64_t interval = change.maxIntervalSec * kNanosPerSecond;
        auto it = heartbeats_.find(change.fullPath);
        if (it == heartbeats_.end()) {
            heartbeats_.emplace(change.fullPath, HeartbeatEntry{change.historyConnection, change.maxIntervalSec, now, 0});
            scheduleHeartbeat(change.fullPath, now + interval);
        } else if (it->second.maxIntervalSec != change.maxIntervalSec ||
                   it->second.connectionName != change.historyConnection) {
            it->second.maxIntervalSec = change.maxIntervalSec;
            it->second.connectionName = change.historyConnection;
            if (change.routeOpened) it->second.lastActivity = now;
            // Counts from the last activity, not from now. With activity at 100 s and the interval
            // cut from 60 to 10 s at 130 s, the due time is 110 s, so the next heartbeat run picks
            // it up.
            scheduleHeartbeat(change.fullPath, it->second.lastActivity + interval);
        } else if (change.routeOpened) {
            it->second.lastActivity = now;
        }
    } else {
        // Items left in the queue for this tag are discarded when they are popped.
        heartbeats_.erase(change.fullPath);
    }
    heartbeatCount_ = heartbeats_.size();

    if (!change.routeOpened || !change.current) return;
    const TagQuality q = change.current->quality;
    if (q == TagQuality::Good || q == TagQuality::Stale) {
        core::HistoryRoutingChange seed = change;
        // Stamps the sample with the moment the route opened, since the reading itself may be much
        // older.
        seed.current->timestamp = core::wallClockNow();
        pendingSeeds_.push_back(std::move(seed));
    } else {
        spdlog::debug("[Historian] '{}' became historized on '{}' while {} -- no initial sample; its first real reading "
                      "is recorded as a change.",
                      change.fullPath, change.historyConnection, q == TagQuality::Bad ? "Bad" : "Uncertain");
    }
}

// Works in three stages: collect due tags under mainMutex_, read and queue them without it, then
// lock again to remove tags that no longer exist. The reader is foreign code, so it is not called
// while the lock is held.
void Historian::writeHeartbeats(std::int64_t nowSteadyNs) {
    TagReader reader;
    std::vector<std::string> due;
    {
        std::lock_guard lock(mainMutex_);
        if (!tagReader_ || heartbeats_.empty()) return;
        reader = tagReader_;
        while (!heartbeatQueue_.empty() && heartbeatQueue_.top().first <= nowSteadyNs) {
            QueueItem item = heartbeatQueue_.top();
            heartbeatQueue_.pop();
            const auto it = heartbeats_.find(item.second);
            // Skips items whose tag has lost its heartbeat or has been rescheduled since; without
            // this a tag could get extra samples.
            if (it == heartbeats_.end() || it->second.due != item.first) continue;
            const std::int64_t interval = it->second.maxIntervalSec * kNanosPerSecond;
            const std::int64_t deadline = it->second.lastActivity + interval;
            // The tag changed after this item was queued. With a 60 s interval, an item due at 60
            // s and a change at 45 s, it is queued again for 105 s.
            if (nowSteadyNs < deadline) {
                scheduleHeartbeat(item.second, deadline);
                continue;
            }
            // The next due time counts from now, so a thread running 35 s late on a 10 s interval
            // stores one row, not one for each interval missed.
            it->second.lastActivity = nowSteadyNs;
            scheduleHeartbeat(item.second, nowSteadyNs + interval);
            due.push_back(std::move(item.second));
        }
    }
    if (due.empty()) return;
    const TimePoint stamp = core::wallClockNow();
    std::vector<std::string> gone;
    std::size_t stored = 0;
    for (const std::string& path : due) {
        const auto reading = reader(path);
        if (!reading) {
            gone.push_back(path);
            continue;
        }
        // The tag exists but is not historized at the moment; its heartbeat entry is kept, unlike
        // that of a missing tag.
        if (reading->connectionName.empty()) continue;
        if (enqueue(HistoryRecord{path, reading->value, reading->quality, stamp, reading->connectionName})) {
            warnBufferFull();
        }
        ++stored;
    }
    if (!gone.empty()) {
        std::lock_guard lock(mainMutex_);
        for (const std::string& path : gone) heartbeats_.erase(path);
        heartbeatCount_ = heartbeats_.size();
    }
    spdlog::debug("[Historian] Heartbeat stored {} sample(s).", stored);
}

// Takes one batch of pending seeds and writes those not already covered by a recent equal row.
// Returns the number of seeds dealt with, including those that needed no row or whose lookup
// failed.
std::size_t Historian::writeInitialSamples() {
    std::vector<core::HistoryRoutingChange> batch;
    {
        std::lock_guard lock(mainMutex_);
        if (pendingSeeds_.empty()) return 0;
        // A configured batch size of zero or less still takes one seed, so the list keeps
        // draining.
        const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(options_.initialSampleBatch, 1));
        const std::size_t n = std::min(limit, pendingSeeds_.size());
        batch.assign(std::make_move_iterator(pendingSeeds_.begin()),
                     std::make_move_iterator(pendingSeeds_.begin() + static_cast<std::ptrdiff_t>(n)));
        pendingSeeds_.erase(pendingSeeds_.begin(), pendingSeeds_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!registry_) return 0;

    std::unordered_set<std::string> keys;
    for (const auto& seed : batch) keys.insert(seedKey(seed.historyConnection, seed.fullPath));
    std::unordered_map<std::string, LatestReading> latest;
    {
        // Rows still in the buffer may not be in the database yet, so they are checked first. The
        // scan runs from front to back and a later row replaces an earlier one; the key set avoids
        // copying rows of unrelated tags.
        std::lock_guard lock(bufferMutex_);
        for (const HistoryRecord& r : buffer_) {
            std::string key = seedKey(r.connectionName, r.tagPath);
            if (keys.count(key) != 0) latest.insert_or_assign(std::move(key), LatestReading{r.value, r.quality, r.timestamp});
        }
    }

    const std::int64_t start = core::steadyClockNow();
    const std::int64_t budget = options_.initialSampleBudgetMs * 1000000;
    std::size_t processed = 0;
    std::size_t written = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const core::HistoryRoutingChange& seed = batch[i];
        ++processed;
        const std::string key = seedKey(seed.historyConnection, seed.fullPath);
        std::optional<LatestReading> prior;
        bool skip = false;
        if (const auto it = latest.find(key); it != latest.end()) {
            prior = it->second;
        } else {
            try {
                if (auto row = registry_->queryLatest(seed.historyConnection, seed.fullPath)) {
                    prior = LatestReading{std::move(row->value), row->quality, row->timestamp};
                }
            } catch (const std::exception& e) {
                spdlog::warn("[Historian] Initial sample for '{}' skipped: {}", seed.fullPath, e.what());
                // A failed lookup gives up this seed without a retry, as writing it blindly could
                // duplicate a stored row.
                skip = true;
            }
        }
        if (!skip) {
            const core::TagSample& now = *seed.current;
            const std::int64_t window = (seed.maxIntervalSec > 0 ? seed.maxIntervalSec : 60) * kNanosPerSecond;
            // Counts as recorded when value and quality match and the row lies within the window.
            // With a 30 s interval and a seed at 1000 s, an equal row at 975 s suppresses the
            // sample and one at 960 s does not; without an interval the window is 60 s.
            const bool recorded = prior && prior->quality == now.quality && core::tagValueEquals(prior->value, now.value) &&
                                  prior->timestamp >= now.timestamp - window;
            if (!recorded) {
                if (enqueue(HistoryRecord{seed.fullPath, now.value, now.quality, now.timestamp, seed.historyConnection})) {
                    warnBufferFull();
                }
                // Lets a second seed for the same tag and connection later in this batch see the
                // row just queued.
                latest.insert_or_assign(key, LatestReading{now.value, now.quality, now.timestamp});
                ++written;
            }
        }
        // Checked after a seed is handled, so each non-empty batch makes progress even with a zero
        // budget.
        if (i + 1 < batch.size() && core::steadyClockNow() - start >= budget) {
            const std::size_t carried = batch.size() - i - 1;
            std::lock_guard lock(mainMutex_);
            // Goes back in front of seeds that arrived meanwhile, which keeps the order in which
            // routes opened.
            pendingSeeds_.insert(pendingSeeds_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                                 std::make_move_iterator(batch.end()));
            spdlog::debug("[Historian] Initial-sample time budget spent after {} seed(s); {} carried to the next cycle.",
                          processed, carried);
            break;
        }
    }
    if (written > 0) spdlog::info("[Historian] Wrote {} initial sample(s) for newly historized tag(s).", written);
    return processed;
}

}  // namespace arvane::historian
