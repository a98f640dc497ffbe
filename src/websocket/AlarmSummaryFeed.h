#pragma once
// The alarm feed of the WebSocket server backed by the alarm manager: folder
// counts kept by an alarm-summary registry, anonymous subscribers counting
// only the alarms of tags the access policy opens to them.

#include <memory>

#include "websocket/IAlarmFeed.h"

namespace arvane::alarms {
class AlarmManager;
class AlarmSummaryRegistry;
}  // namespace arvane::alarms

namespace arvane::services {
class TagService;
}

namespace arvane::websocket {

class AlarmSummaryFeed final : public IAlarmFeed {
public:
    // Both must outlive the feed; without a policy anonymous subscribers count nothing.
    AlarmSummaryFeed(const alarms::AlarmManager& alarms, const services::TagService* tags);
    ~AlarmSummaryFeed() override;

    void addSummary(const void* connection, const std::string& id, const std::string& path, bool anonymous,
                    Deliver deliver) override;
    bool containsSummary(const void* connection, const std::string& id) const override;
    std::size_t countSummaries(const void* connection) const override;
    void removeSummary(const void* connection, const std::string& id) override;
    void removeAllSummaries(const void* connection) override;
    void onAlarmChanged(const alarms::AlarmRecord& alarm) override;
    void refreshAll() override;
    std::optional<std::string> alarmLimitsText(const std::string& tagPath) const override;

private:
    const alarms::AlarmManager& alarms_;
    std::unique_ptr<alarms::AlarmSummaryRegistry> registry_;
};

}  // namespace arvane::websocket
