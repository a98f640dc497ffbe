#pragma once
// What the WebSocket server needs of the alarm subsystem: alarm-folder
// summary subscriptions. Without a feed, alarm-folder subscribes are refused.

#include <cstddef>
#include <functional>
#include <string>

namespace arvane::websocket {

class IAlarmFeed {
public:
    using Deliver = std::function<void(const std::string& messageText)>;
    virtual ~IAlarmFeed() = default;
    // False when the text after "[@ALARMS]" is not a folder.
    virtual bool isFolderPath(const std::string& path) const = 0;
    // Replaces the (connection, id) entry and delivers the first summary at once.
    virtual void addSummary(const void* connection, const std::string& id, const std::string& path, bool anonymous,
                            Deliver deliver) = 0;
    virtual bool containsSummary(const void* connection, const std::string& id) const = 0;
    virtual std::size_t countSummaries(const void* connection) const = 0;
    virtual void removeSummary(const void* connection, const std::string& id) = 0;
    virtual void removeAllSummaries(const void* connection) = 0;
    // Recount every summary (the anonymous-read policy changed).
    virtual void refreshAll() = 0;
};

}  // namespace arvane::websocket
