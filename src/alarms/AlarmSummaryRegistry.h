#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "alarms/AlarmFolder.h"
#include "alarms/AlarmTypes.h"

namespace arvane::alarms {

// Live alarm counts for folders of the tag tree, for every subscribing
// connection. A subscriber hears its folder's counts once at once and then
// only when they change. Callbacks run under the registry lock and must only
// hand the text on.
class AlarmSummaryRegistry final {
public:
    using SummaryFunction = std::function<AlarmSummaryCounts(const AlarmFolder&, bool anonymousOnly)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch
    using Deliver = std::function<void(const std::string&)>;
    using ConnectionId = const void*;

    explicit AlarmSummaryRegistry(SummaryFunction summary, Clock clock = {});

    void add(ConnectionId connection, const std::string& id, const std::string& path, const AlarmFolder& folder,
             bool anonymousOnly, Deliver deliver);
    bool remove(ConnectionId connection, const std::string& id);
    void removeAllForConnection(ConnectionId connection);
    bool hasSubscription(ConnectionId connection, const std::string& id) const;
    std::size_t subscriptionCountFor(ConnectionId connection) const;
    std::size_t subscriptionCount() const;

    // Refreshes the subscriptions whose folder holds the alarm's tag.
    void onAlarmEvent(const AlarmRecord& alarm);
    void refreshAll();

    // The "tagUpdate" message of one subscription.
    static std::string summaryMessage(const std::string& id, const std::string& path, const AlarmSummaryCounts& counts,
                                      std::int64_t timestampMs);

private:
    using Key = std::pair<ConnectionId, std::string>;
    struct Subscription {
        std::string path;
        AlarmFolder folder;
        std::string folderKey;
        bool anonymousOnly = false;
        Deliver deliver;
        std::optional<AlarmSummaryCounts> lastCounts;
    };
    using Memo = std::map<std::pair<std::string, bool>, AlarmSummaryCounts>;

    void refresh(const Key& key, Subscription& sub, Memo& memo);
    bool removeLocked(const Key& key);

    SummaryFunction summary_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<Key, Subscription> subscriptions_;
    std::unordered_map<std::string, std::set<Key>> byFolder_;
};

}  // namespace arvane::alarms
