#include "app/features/senders/SendersFeature.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/KordoServices.h"
#include "api/outbound/SmsConfigController.h"
#include "api/outbound/SmtpConfigController.h"
#include "core/config/ConfigService.h"
#include "outbound/MailSender.h"
#include "outbound/SmsSender.h"
#include "outbound/VoiceSender.h"

namespace arvane::app {

SendersFeature::SendersFeature() = default;
SendersFeature::~SendersFeature() = default;

StepResult SendersFeature::start(const FeatureCore& core) {
    mail_ = std::make_unique<outbound::MailSender>(
        api::SmtpConfigController::settingsFrom(core.config.section("smtp"), core.secrets));
    if (mail_->isConfigured()) {
        const auto smtp = mail_->currentSettings();
        spdlog::info("[MailSender] SMTP config loaded \xE2\x80\x94 email delivery enabled ({}:{}).", smtp.host, smtp.port);
    } else {
        spdlog::info("[MailSender] No SMTP config \xE2\x80\x94 email channel registered but not configured. Configure it "
                     "in Wendloria; no restart needed.");
    }
    const outbound::SmsSettings sms = api::SmsConfigController::settingsFrom(core.config.section("sms"), core.secrets);
    sms_ = std::make_unique<outbound::SmsSender>(sms);
    voice_ = std::make_unique<outbound::VoiceSender>(sms);
    return std::nullopt;
}

void SendersFeature::provide(api::KordoServices& services) {
    services.mailSender = mail_.get();
    services.smsSender = sms_.get();
    services.voiceSender = voice_.get();
}

}  // namespace arvane::app
