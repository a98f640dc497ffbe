/*
 * Connects the WebSocket server's alarm feed to the alarm manager. Subscriptions, alarm changes
 * and refreshes go to a registry, which counts folders through the callback built in the
 * constructor. Limit texts bypass the registry and are read from the manager on each call.
 */
#include "websocket/AlarmSummaryFeed.h"

#include "alarms/AlarmFolder.h"
#include "alarms/AlarmManager.h"
#include "alarms/AlarmSummaryRegistry.h"
#include "services/TagService.h"
#include "services/TagPropertyView.h"

namespace arvane::websocket {

AlarmSummaryFeed::AlarmSummaryFeed(const alarms::AlarmManager& alarms, const services::TagService* tags)
    : alarms_(alarms) {
    // The registry keeps this callback, so it captures the manager and the tag service rather than
    // this or a local.
    auto summary = [&alarms, tags](const alarms::AlarmFolder& folder, bool anonymous) {
        if (!anonymous) return alarms.summarizeFolder(folder);
        // The tag service never calls back into alarms.
        const auto anybody = services::Caller::anonymous(services::CallerSource::WebSocket);
        // The predicate refers to a local caller, so it is valid only while summarizeFolder runs
        // and must not be stored.
        return alarms.summarizeFolder(folder, [tags, &anybody](const std::string& tagPath) {
            return tags != nullptr && tags->visible(anybody, tagPath);
        });
    };
    registry_ = std::make_unique<alarms::AlarmSummaryRegistry>(std::move(summary));
}

// Defined here because unique_ptr needs the complete registry type to destroy it, and the header
// only declares that type.
AlarmSummaryFeed::~AlarmSummaryFeed() = default;

void AlarmSummaryFeed::addSummary(const void* connection, const std::string& id, const std::string& path,
                                  bool anonymous, Deliver deliver) {
    const auto folder = alarms::parseAlarmFolderPath(path);
    // A path that does not parse leaves the registry unchanged, and deliver is not called.
    if (!folder) return;
    registry_->add(connection, id, path, *folder, anonymous, std::move(deliver));
}

bool AlarmSummaryFeed::containsSummary(const void* connection, const std::string& id) const {
    return registry_->hasSubscription(connection, id);
}

std::size_t AlarmSummaryFeed::countSummaries(const void* connection) const {
    return registry_->subscriptionCountFor(connection);
}

void AlarmSummaryFeed::removeSummary(const void* connection, const std::string& id) {
    registry_->remove(connection, id);
}

void AlarmSummaryFeed::removeAllSummaries(const void* connection) { registry_->removeAllForConnection(connection); }

void AlarmSummaryFeed::onAlarmChanged(const alarms::AlarmRecord& alarm) { registry_->onAlarmEvent(alarm); }

void AlarmSummaryFeed::refreshAll() { registry_->refreshAll(); }

std::optional<std::string> AlarmSummaryFeed::alarmLimitsText(const std::string& tagPath) const {
    const auto config = alarms_.getAlarmConfig(tagPath);
    if (!config) return std::nullopt;
    services::TagAlarmLimits limits;
    // Limits are matched by position, so both arrays must list them in the same order. Disabled
    // ones are copied too, with their flag.
    for (std::size_t i = 0; i < limits.size(); ++i) {
        const alarms::AlarmLimitConfig& from = config->limits[i];
        limits[i].enabled = from.enabled;
        limits[i].setpoint = from.setpoint;
        limits[i].priority = from.priority;
        // A limit without a mode keeps the default that TagAlarmLimits gives it.
        if (from.mode) limits[i].mode = static_cast<std::int32_t>(*from.mode);
    }
    return services::alarmLimitsSummaryText(limits);
}

}  // namespace arvane::websocket
