/*
 * Pushes alarm counts to subscribers as JSON text, keeping each subscription under its connection
 * and id, with a second index from folder key to subscriptions. An alarm event looks up the
 * folders of its tag in that index and refreshes just the subscriptions found there, while
 * refreshAll goes through them all. Both maps must change together, which add and removeLocked see
 * to. The private helpers refresh and removeLocked expect the caller to hold mutex_.
 */
#include "alarms/AlarmSummaryRegistry.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace arvane::alarms {

// An empty clock is replaced by the system clock in milliseconds, so clock_ can be called without
// a check.
AlarmSummaryRegistry::AlarmSummaryRegistry(SummaryFunction summary, Clock clock)
    : summary_(std::move(summary)), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
}

std::string AlarmSummaryRegistry::summaryMessage(const std::string& id, const std::string& path,
                                                 const AlarmSummaryCounts& counts, std::int64_t timestampMs) {
    nlohmann::json message = {
        {"id", id},
        {"path", path},
        {"quality", "Good"},
        {"timestamp", timestampMs},
        {"type", "tagUpdate"},
        {"value",
         {{"active", counts.active}, {"activeUnacked", counts.activeUnacked}, {"clearedUnacked", counts.clearedUnacked}}},
    };
    return message.dump(-1, ' ', true);
}

// The memo lives for one pass: three subscriptions with the same folder and anonymousOnly flag
// cost a single call of summary_. That function runs under mutex_ too, so it must not call back
// into the registry.
void AlarmSummaryRegistry::refresh(const Key& key, Subscription& sub, Memo& memo) {
    const auto memoKey = std::make_pair(sub.folderKey, sub.anonymousOnly);
    auto found = memo.find(memoKey);
    if (found == memo.end()) {
        found = memo.emplace(memoKey, summary_ ? summary_(sub.folder, sub.anonymousOnly) : AlarmSummaryCounts{}).first;
    }
    const AlarmSummaryCounts& counts = found->second;
    // lastCounts is empty until the first refresh, so a new subscription gets its message even
    // when all counts are zero.
    if (sub.lastCounts && *sub.lastCounts == counts) return;
    sub.lastCounts = counts;
    if (sub.deliver) sub.deliver(summaryMessage(key.second, sub.path, counts, clock_()));
}

void AlarmSummaryRegistry::add(ConnectionId connection, const std::string& id, const std::string& path,
                               const AlarmFolder& folder, bool anonymousOnly, Deliver deliver) {
    std::lock_guard lock(mutex_);
    Key key{connection, id};
    // Adding an existing connection and id replaces the old entry. It has to leave byFolder_ as
    // well, since the new one may name another folder.
    removeLocked(key);
    Subscription sub{path, folder, alarmFolderKey(folder), anonymousOnly, std::move(deliver), std::nullopt};
    auto& stored = subscriptions_.emplace(key, std::move(sub)).first->second;
    byFolder_[stored.folderKey].insert(key);
    Memo memo;
    refresh(key, stored, memo);
}

// Drops the key from the folder index first, because the folder key is read from the subscription
// erased afterwards. Folders without subscribers are removed from the index.
bool AlarmSummaryRegistry::removeLocked(const Key& key) {
    const auto it = subscriptions_.find(key);
    if (it == subscriptions_.end()) return false;
    if (const auto folder = byFolder_.find(it->second.folderKey); folder != byFolder_.end()) {
        folder->second.erase(key);
        if (folder->second.empty()) byFolder_.erase(folder);
    }
    subscriptions_.erase(it);
    return true;
}

bool AlarmSummaryRegistry::remove(ConnectionId connection, const std::string& id) {
    std::lock_guard lock(mutex_);
    return removeLocked(Key{connection, id});
}

void AlarmSummaryRegistry::removeAllForConnection(ConnectionId connection) {
    std::lock_guard lock(mutex_);
    // Keys sort by connection first, so one connection's entries are adjacent and the empty id
    // finds the first of them.
    for (auto it = subscriptions_.lower_bound(Key{connection, std::string()});
         it != subscriptions_.end() && it->first.first == connection;) {
        // Copies the key and steps on before the erase, which destroys the node that holds both.
        const Key key = (it++)->first;
        removeLocked(key);
    }
}

bool AlarmSummaryRegistry::hasSubscription(ConnectionId connection, const std::string& id) const {
    std::lock_guard lock(mutex_);
    return subscriptions_.count(Key{connection, id}) != 0;
}

std::size_t AlarmSummaryRegistry::subscriptionCountFor(ConnectionId connection) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto it = subscriptions_.lower_bound(Key{connection, std::string()});
         it != subscriptions_.end() && it->first.first == connection; ++it)
        ++n;
    return n;
}

std::size_t AlarmSummaryRegistry::subscriptionCount() const {
    std::lock_guard lock(mutex_);
    return subscriptions_.size();
}

void AlarmSummaryRegistry::onAlarmEvent(const AlarmRecord& alarm) {
    // Computed before locking, as it needs only the alarm.
    const auto folderKeys = alarmFolderKeysForTag(alarm.tagPath);
    std::lock_guard lock(mutex_);
    if (subscriptions_.empty()) return;
    Memo memo;
    for (const auto& folderKey : folderKeys) {
        const auto set = byFolder_.find(folderKey);
        if (set == byFolder_.end()) continue;
        // at() relies on each indexed key having a subscription and would throw if the maps had
        // drifted apart.
        for (const auto& key : set->second) refresh(key, subscriptions_.at(key), memo);
    }
}

void AlarmSummaryRegistry::refreshAll() {
    std::lock_guard lock(mutex_);
    Memo memo;
    for (auto& [key, sub] : subscriptions_) refresh(key, sub, memo);
}

}  // namespace arvane::alarms
