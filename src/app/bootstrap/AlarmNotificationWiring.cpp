#include "app/bootstrap/AlarmNotificationWiring.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmManager.h"
#include "core/config/ConfigService.h"
#include "notifications/AlarmNotificationService.h"
#include "notifications/LiveConfig.h"
#include "notifications/NotificationConfigParser.h"
#include "services/TagService.h"

namespace arvane::app {

namespace {

constexpr const char* kStateFile = "arvane_notification_state.json";

std::string refusalText(const services::TagService::WriteResult& result) {
    if (result.outcome == services::Outcome::Ok) return {};
    if (!result.reason.empty()) return result.reason;
    if (!result.detail.code.empty()) return result.detail.code;
    return std::string(services::outcomeName(result.outcome));
}

}  // namespace

std::unique_ptr<notifications::AlarmNotificationService> startAlarmNotifications(const AlarmNotificationWiring& w,
                                                                          const nlohmann::json& document,
                                                                          std::uint64_t& configSubscription) {
    auto service = std::make_unique<notifications::AlarmNotificationService>();
    service->setTagManager(w.tags);
    service->setExpressionEngine(w.expressions);
    if (w.scriptNodes) service->setScriptNodeRunner(w.scriptNodes);
    service->setWebhookRunner(w.webhookNodes);
    if (w.tagService != nullptr) {
        // Pipeline tag writes take the road of every other writer, as the
        // gateway itself: the tag's own blocks, signatures, limits and the
        // audit trail, under the node's name.
        service->setTagWriter([tags = w.tagService](const std::string& writer, const std::string& path,
                                                    const core::TagValue& value) {
            const auto caller =
                services::Caller::gatewayAs(writer, "Service", services::CallerSource::Notification, "pipeline");
            return refusalText(tags->write(caller, services::TagAddress(path), value));
        });
    }
    if (w.alarms != nullptr) {
        service->setAlarmProbe([alarms = w.alarms](const std::string& id) {
            const auto record = alarms->findAlarm(id);
            return record && record->active && record->state == alarms::AlarmState::Unacknowledged;
        });
    }
    service->setStateFile(w.dataDir / kStateFile);
    for (core::notify::IDeliveryDriver* driver : w.drivers) service->addDriver(driver);

    auto pipelines = notifications::parseAlarmPipelines(document);
    for (const auto& issue : pipelines.issues)
        spdlog::warn("[AlarmNotification] Pipeline problem ({}): {}", issue.path, issue.message);
    auto notification = notifications::parseNotificationConfig(document);
    for (const auto& issue : notification.issues)
        spdlog::warn("[AlarmNotification] Notification config problem ({}): {}", issue.path, issue.message);
    service->applyConfig(pipelines.set(), std::move(notification.config));
    service->start();

    notifications::AlarmNotificationService* raw = service.get();
    if (w.alarms != nullptr)
        w.alarms->addEventCallback([raw](const alarms::AlarmRecord& record) { raw->enqueueAlarmEvent(record); });
    configSubscription = 0;
    if (w.config != nullptr) {
        configSubscription = w.config->subscribe([raw](const core::ConfigChange& change) {
            if (!change.document) return;
            if (change.touches("notification") || change.touches("alarmPipelines"))
                notifications::applyLiveNotificationConfig(*raw, *change.document);
        });
    }
    return service;
}

}  // namespace arvane::app
