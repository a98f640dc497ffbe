#pragma once
// Alarm notifications: the pipelines and rosters of the project run over the
// email, SMS and voice delivery drivers and the webhook runner, restored
// from their state file and kept in step with saves of their sections.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::api {
class LiveNotifications;
}

namespace arvane::notifications {
class AlarmNotificationService;
}

namespace arvane::outbound {
class EmailDeliveryDriver;
class SmsDeliveryDriver;
class VoiceDeliveryDriver;
class WebhookRunner;
}  // namespace arvane::outbound

namespace arvane::app {

class AiFeature;
class AlarmsFeature;
class ScriptingFeature;
class SendersFeature;

class NotificationsFeature final : public Feature {
public:
    NotificationsFeature(const SendersFeature& senders, const ScriptingFeature& scripting, const AlarmsFeature& alarms,
                         const AiFeature& ai);
    ~NotificationsFeature() override;

    std::string_view name() const override { return "notifications"; }
    // Pipelines start once every service a node may call is in.
    FeaturePhase phase() const override { return FeaturePhase::AfterApi; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // Null before the feature starts.
    notifications::AlarmNotificationService* service() const noexcept { return service_.get(); }
    // Where saved notification settings are applied; there from the start.
    api::LiveNotifications* live() const noexcept { return live_.get(); }

private:
    const SendersFeature& senders_;
    const ScriptingFeature& scripting_;
    const AlarmsFeature& alarms_;
    const AiFeature& ai_;
    std::unique_ptr<outbound::EmailDeliveryDriver> emailDriver_;
    std::unique_ptr<outbound::SmsDeliveryDriver> smsDriver_;
    std::unique_ptr<outbound::VoiceDeliveryDriver> voiceDriver_;
    // Sends through the gateway's outbound client.
    std::unique_ptr<outbound::WebhookRunner> webhooks_;
    // Writes through the drivers and the runner above, so it goes first.
    std::unique_ptr<notifications::AlarmNotificationService> service_;
    // Outlives the web server whose settings routes apply through it.
    std::unique_ptr<api::LiveNotifications> live_;
};

}  // namespace arvane::app
