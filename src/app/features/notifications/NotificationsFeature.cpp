/*
 * Connects alarm events to the service that answers them with mail, SMS, voice calls, webhooks and
 * script runs. start() builds the drivers and the webhook runner, hands them to the service
 * together with its probes and state file, applies the startup document, and only then starts the
 * service and opens what feeds it: alarm callbacks, config changes and the AI agents. Teardown
 * steps run in the reverse of the order they were pushed, so the push order here is part of the
 * design. The controller is given the live_ slot and not the service itself.
 */
#include "app/features/notifications/NotificationsFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "ai/agents/AgentService.h"
#include "alarms/AlarmManager.h"
#include "api/ControllerProviders.h"
#include "api/notifications/NotificationController.h"
#include "app/features/ai/AiFeature.h"
#include "app/features/alarms/AlarmsFeature.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/features/senders/SendersFeature.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "expressions/ExpressionWiring.h"
#include "notifications/AlarmNotificationService.h"
#include "notifications/AlarmText.h"
#include "notifications/LiveConfig.h"
#include "notifications/NotificationConfigParser.h"
#include "outbound/DeliveryDrivers.h"
#include "outbound/SmsSender.h"
#include "outbound/WebhookRunner.h"
#include "scripting/ScriptEngine.h"
#include "security/SecretRedaction.h"

namespace arvane::app {

namespace {

constexpr const char* kNotificationStateFile = "arvane_notification_state.json";

// A script node of a pipeline runs as the gateway, its failure logged without
// the secrets it may name.
void runNotificationScriptNode(scripting::ScriptEngine& engine, const nlohmann::json& props,
                               const notifications::AlarmContext& alarm) {
    // An empty result means the node yields no request for this alarm, so nothing is run and
    // nothing is logged.
    auto request = notifications::makeScriptNodeRequest(props, alarm);
    if (!request) return;
    // The alarm id is copied into the callback because `alarm` is only a reference, which a
    // callback that runs after this function returns could not rely on.
    engine.evaluateEventScript(std::move(request->scriptText), "{}", std::move(request->eventJson),
                               scripting::gatewayScriptCaller(), true,
                               [alarmId = alarm.alarmId](bool ok, const std::string& error) {
                                   if (!ok)
                                       spdlog::error("[AlarmNotification] Alarm '{}' script node failed: {}", alarmId,
                                                     security::redactSecrets(error));
                               });
}

}  // namespace

// Only references to the other features are kept here; their services are fetched in start(), so
// those features must have started by then and must outlive this one. live_ is made here and not
// in start(), so live() returns a valid slot even while no service is behind it.
NotificationsFeature::NotificationsFeature(const SendersFeature& senders, const ScriptingFeature& scripting,
                                           const AlarmsFeature& alarms, const AiFeature& ai)
    : senders_(senders),
      scripting_(scripting),
      alarms_(alarms),
      ai_(ai),
      live_(std::make_unique<api::LiveNotifications>()) {}

// Defaulted here because the header only forward-declares the owned types, and unique_ptr needs
// them complete to delete them.
NotificationsFeature::~NotificationsFeature() = default;

StepResult NotificationsFeature::start(const FeatureCore& core) {
    // A returned string reports a failed start, std::nullopt a successful one. This check comes
    // before anything is built or pushed, so a refusal leaves nothing to undo.
    if (core.outbound == nullptr) return std::string("webhooks need the gateway's outbound client");
    emailDriver_ = std::make_unique<outbound::EmailDeliveryDriver>(senders_.mail());
    smsDriver_ = std::make_unique<outbound::SmsDeliveryDriver>(senders_.sms());
    voiceDriver_ = std::make_unique<outbound::VoiceDeliveryDriver>(senders_.voice());
    spdlog::info(senders_.sms() != nullptr && senders_.sms()->isConfigured()
                     ? "[AlarmNotification] SMS config loaded — SMS and voice channels enabled."
                     : "[AlarmNotification] No SMS config — SMS and voice channels registered but not configured. "
                       "Configure Twilio in Wendloria; no restart needed.");
    webhooks_ = std::make_unique<outbound::WebhookRunner>(*core.outbound, 2, 256);

    service_ = std::make_unique<notifications::AlarmNotificationService>();
    notifications::AlarmNotificationService& service = *service_;
    service.setTagService(core.tags);
    // Without a runtime the service gets a null expression engine, and the start carries on.
    service.setExpressionEngine(
        core.runtime != nullptr ? expressions::asExpressionEngine(core.runtime->expressionEngine.get()) : nullptr);
    // With no script engine the runner is left unset. The lambda holds the raw engine pointer, so
    // the engine must stay alive for as long as the service can run nodes.
    if (scripting::ScriptEngine* engine = scripting_.engine())
        service.setScriptNodeRunner([engine](const nlohmann::json& props, const notifications::AlarmContext& alarm) {
            runNotificationScriptNode(*engine, props, alarm);
        });
    service.setWebhookRunner(
        [runner = webhooks_.get()](const nlohmann::json& props, const notifications::AlarmContext& alarm) {
            runner->enqueue(props, alarm, outbound::WebhookRunner::originOf(props));
        });
    alarms::AlarmManager* alarms = alarms_.manager();
    if (alarms != nullptr) {
        // Answers true only for an alarm that is known, active and unacknowledged. One that is
        // still active but already acknowledged gives false, and so does an id the manager can't
        // find.
        service.setAlarmProbe([alarms](const std::string& id) {
            const auto record = alarms->findAlarm(id);
            return record && record->active && record->state == alarms::AlarmState::Unacknowledged;
        });
    }
    service.setStateFile(core.paths.dataDir / kNotificationStateFile);
    // The list type is spelled out because the three get() calls return different pointer types,
    // from which a plain braced list could not deduce a common one.
    for (core::notify::IDeliveryDriver* driver : std::initializer_list<core::notify::IDeliveryDriver*>{
             emailDriver_.get(), smsDriver_.get(), voiceDriver_.get()})
        service.addDriver(driver);

    // Problems in either section are logged as warnings and don't stop the start; whatever the
    // parsers returned is still applied below.
    auto pipelines = notifications::parseAlarmPipelines(core.startupDocument);
    for (const auto& issue : pipelines.issues)
        spdlog::warn("[AlarmNotification] Pipeline problem ({}): {}", issue.path, issue.message);
    auto notification = notifications::parseNotificationConfig(core.startupDocument);
    for (const auto& issue : notification.issues)
        spdlog::warn("[AlarmNotification] Notification config problem ({}): {}", issue.path, issue.message);
    // The configuration goes in before start(), so the service never starts on an empty one. The
    // issues were logged first because the config is moved out of `notification` here.
    service.applyConfig(pipelines.set(), std::move(notification.config));
    service.start();

    if (alarms != nullptr)
        alarms->addEventCallback(
            [raw = &service](const alarms::AlarmRecord& record) { raw->enqueueAlarmEvent(record); });
    // A change to either section passes the whole document on, so pipelines and notification
    // settings are applied from the same snapshot. A change without a document is skipped, which
    // leaves the current settings in force.
    const std::uint64_t subscription = core.config.subscribe([raw = &service](const core::ConfigChange& change) {
        if (!change.document) return;
        if (change.touches("notification") || change.touches("alarmPipelines"))
            notifications::applyLiveNotificationConfig(*raw, *change.document);
    });
    // Alarm triggers, root-cause notes and roster mail of the AI agents.
    if (ai::AiService* assistant = ai_.service()) assistant->agents().attach(service);
    // Filled only now, when the service is configured and running, so settings saved through the
    // slot can't reach a half-built service.
    live_->set(service_.get());
    // Both routes for new settings, the slot and the config subscription, are closed before the
    // service stops. A subscription id of 0 is treated as none.
    core.steps.push([this, config = &core.config, subscription] {
        live_->set(nullptr);
        if (subscription != 0) config->unsubscribe(subscription);
        service_->stop();
    });
    // Stops before the service: webhooks still queued are dropped with a
    // warning instead of holding up the shutdown.
    core.steps.push([this] { webhooks_->stop(); });
    return std::nullopt;
}

// The factory reads live_ when it runs. The slot exists since construction, so the controller gets
// a non-null pointer whether or not start() succeeded.
void NotificationsFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kNotificationControllerRow,
                  [this, audit = core.audit, config = &core.config](const api::ControllerConfig&) {
                      return std::make_unique<api::NotificationController>(
                          api::NotificationController::Deps{.audit = *audit, .live = live_.get(), .config = *config});
                  });
}

}  // namespace arvane::app
