/*
 * Creates the mail, SMS and voice senders from the stored configuration and offers controllers
 * that work on those same objects. Start reads the settings sections and fills the three members;
 * the controller factories registered afterwards look the members up when they run. Because a
 * controller gets a plain pointer to a sender, this feature has to outlive the controllers.
 */
#include "app/features/senders/SendersFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/outbound/SmsConfigController.h"
#include "api/outbound/SmtpConfigController.h"
#include "core/config/ConfigService.h"
#include "outbound/MailSender.h"
#include "outbound/SmsSender.h"
#include "outbound/VoiceSender.h"

namespace arvane::app {

// Constructor and destructor are defined here because the unique_ptr members need the complete
// sender types, which the header only declares.
SendersFeature::SendersFeature() = default;
SendersFeature::~SendersFeature() = default;

StepResult SendersFeature::start(const FeatureCore& core) {
    mail_ = std::make_unique<outbound::MailSender>(
        api::SmtpConfigController::settingsFrom(core.config.section("smtp"), core.secrets));
    // Missing SMTP settings are only logged: the sender exists either way and start still
    // succeeds.
    if (mail_->isConfigured()) {
        const auto smtp = mail_->currentSettings();
        spdlog::info("[MailSender] SMTP config loaded \xE2\x80\x94 email delivery enabled ({}:{}).", smtp.host,
                     smtp.port);
    } else {
        spdlog::info(
            "[MailSender] No SMTP config \xE2\x80\x94 email channel registered but not configured. Configure it "
            "in Wendloria; no restart needed.");
    }
    // SMS and voice are built from one settings value, read once from the "sms" section.
    const outbound::SmsSettings sms = api::SmsConfigController::settingsFrom(core.config.section("sms"), core.secrets);
    sms_ = std::make_unique<outbound::SmsSender>(sms);
    voice_ = std::make_unique<outbound::VoiceSender>(sms);
    return std::nullopt;
}

void SendersFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    // The audit and secrets pointers are dereferenced when the factory runs, so both must be set
    // by then.
    providers.add(api::kSmtpConfigControllerRow, [this, audit = core.audit, secrets = core.secrets,
                                                  config = &core.config](const api::ControllerConfig&) {
        return std::make_unique<api::SmtpConfigController>(api::SmtpConfigController::Deps{
            .audit = *audit, .secrets = *secrets, .sender = mail_.get(), .config = *config});
    });
    providers.add(api::kSmsConfigControllerRow, [this, audit = core.audit, secrets = core.secrets,
                                                 config = &core.config](const api::ControllerConfig&) {
        return std::make_unique<api::SmsConfigController>(api::SmsConfigController::Deps{
            .audit = *audit, .secrets = *secrets, .sms = sms_.get(), .voice = voice_.get(), .config = *config});
    });
}

}  // namespace arvane::app
