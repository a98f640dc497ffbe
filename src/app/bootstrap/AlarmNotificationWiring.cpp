/*
 * Builds the alarm notification service and connects it to its surroundings. Collaborators, state
 * file and drivers are set first, then the parsed configuration, and only then is the service
 * started. Alarm events and configuration changes are hooked up last, so neither callback can
 * reach a service that has not been configured and started.
 */
#include "app/bootstrap/AlarmNotificationWiring.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmManager.h"
#include "core/config/ConfigService.h"
#include "notifications/AlarmNotificationService.h"
#include "notifications/LiveConfig.h"
#include "notifications/NotificationConfigParser.h"

namespace arvane::app {

namespace {

// Joined to the wiring's data directory; a new name would leave the state saved under the old one
// unread.
constexpr const char* kStateFile = "arvane_notification_state.json";

}  // namespace

std::unique_ptr<notifications::AlarmNotificationService> startAlarmNotifications(const AlarmNotificationWiring& w,
                                                                          const nlohmann::json& document,
                                                                          std::uint64_t& configSubscription) {
    auto service = std::make_unique<notifications::AlarmNotificationService>();
    service->setTagService(w.tagService);
    service->setExpressionEngine(w.expressions);
    if (w.scriptNodes) service->setScriptNodeRunner(w.scriptNodes);
    service->setWebhookRunner(w.webhookNodes);
    if (w.alarms != nullptr) {
        // The lambda copies the manager pointer instead of referring to the wiring record, which
        // may be gone when the probe runs. An unknown alarm, a cleared one and an acknowledged one
        // all give false.
        service->setAlarmProbe([alarms = w.alarms](const std::string& id) {
            const auto record = alarms->findAlarm(id);
            return record && record->active && record->state == alarms::AlarmState::Unacknowledged;
        });
    }
    service->setStateFile(w.dataDir / kStateFile);
    for (core::notify::IDeliveryDriver* driver : w.drivers) service->addDriver(driver);

    // Parse issues are logged and do not stop the start: whatever the parser still returns is
    // applied.
    auto pipelines = notifications::parseAlarmPipelines(document);
    for (const auto& issue : pipelines.issues)
        spdlog::warn("[AlarmNotification] Pipeline problem ({}): {}", issue.path, issue.message);
    auto notification = notifications::parseNotificationConfig(document);
    for (const auto& issue : notification.issues)
        spdlog::warn("[AlarmNotification] Notification config problem ({}): {}", issue.path, issue.message);
    service->applyConfig(pipelines.set(), std::move(notification.config));
    service->start();

    // Both callbacks keep this plain pointer. Returning the unique_ptr moves ownership but not the
    // object, so the address stays valid until the caller destroys the service; events and
    // configuration changes must have ceased by then.
    notifications::AlarmNotificationService* raw = service.get();
    if (w.alarms != nullptr)
        w.alarms->addEventCallback([raw](const alarms::AlarmRecord& record) { raw->enqueueAlarmEvent(record); });
    // Zero tells the caller that no subscription was made, and it overwrites whatever the variable
    // held before.
    configSubscription = 0;
    if (w.config != nullptr) {
        configSubscription = w.config->subscribe([raw](const core::ConfigChange& change) {
            if (!change.document) return;
            // A change to either section re-applies from the full document, which holds both of
            // them.
            if (change.touches("notification") || change.touches("alarmPipelines"))
                notifications::applyLiveNotificationConfig(*raw, *change.document);
        });
    }
    return service;
}

}  // namespace arvane::app
