#pragma once
// The mail, SMS and voice senders, made whether or not they are configured:
// scripts, scheduled reports and alarm notifications send through them, and
// the settings routes reconfigure them without a restart.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::outbound {
class MailSender;
class SmsSender;
class VoiceSender;
}  // namespace arvane::outbound

namespace arvane::app {

class SendersFeature final : public Feature {
public:
    SendersFeature();
    ~SendersFeature() override;

    std::string_view name() const override { return "senders"; }
    // Scripts may send from their first run on.
    FeaturePhase phase() const override { return FeaturePhase::WithScripts; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // Null before the feature starts.
    outbound::MailSender* mail() const noexcept { return mail_.get(); }
    outbound::SmsSender* sms() const noexcept { return sms_.get(); }
    outbound::VoiceSender* voice() const noexcept { return voice_.get(); }

private:
    std::unique_ptr<outbound::MailSender> mail_;
    std::unique_ptr<outbound::SmsSender> sms_;
    std::unique_ptr<outbound::VoiceSender> voice_;
};

}  // namespace arvane::app
