#pragma once
// What the WebSocket server needs of the alarm subsystem: alarm-folder
// summary subscriptions and the configured limits of a tag. Without a feed,
// alarm-folder subscribes are refused.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace arvane::alarms {
struct AlarmRecord;
}

namespace arvane::websocket {

class IAlarmFeed {
public:
    using Deliver = std::function<void(const std::string& messageText)>;
    virtual ~IAlarmFeed() = default;
    // Replaces the (connection, id) entry and delivers the first summary at
    // once; later only when the counts change. `deliver` runs under the
    // feed's own lock and must only hand the text on.
    virtual void addSummary(const void* connection, const std::string& id, const std::string& path, bool anonymous,
                            Deliver deliver) = 0;
    virtual bool containsSummary(const void* connection, const std::string& id) const = 0;
    virtual std::size_t countSummaries(const void* connection) const = 0;
    virtual void removeSummary(const void* connection, const std::string& id) = 0;
    virtual void removeAllSummaries(const void* connection) = 0;
    // Recount the folders holding the alarm's tag.
    virtual void onAlarmChanged(const alarms::AlarmRecord& alarm) = 0;
    // Recount every summary (the anonymous-read policy changed).
    virtual void refreshAll() = 0;
    // The tag's enabled threshold limits as one compact JSON text, or nothing.
    virtual std::optional<std::string> alarmLimitsText(const std::string& tagPath) const = 0;
};

}  // namespace arvane::websocket
