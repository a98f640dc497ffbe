/*
 * Sends one text message as a form POST and turns a transport error or a status outside 200 to 299
 * into an SmsSendError. The settings are the only shared state: reconfigure replaces them under
 * the mutex, and send works on one copy taken at its start, so a change made during a send applies
 * from the next one.
 */
#include "outbound/SmsSender.h"

#include <spdlog/spdlog.h>

namespace arvane::outbound {

SmsSender::SmsSender(SmsSettings settings) : settings_(std::move(settings)) {}

void SmsSender::reconfigure(SmsSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

bool SmsSender::isConfigured() const {
    std::lock_guard lock(mutex_);
    // Looks only for empty settings; send still refuses a filled account SID that holds, say, a
    // hyphen.
    return !settings_.accountSid.empty() && !settings_.authToken.empty() && !settings_.fromNumber.empty();
}

SmsSettings SmsSender::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void SmsSender::send(const std::string& to, const std::string& body) {
    // Copying lets go of mutex_ before the blocking request, so reconfigure need not wait for the
    // network.
    const SmsSettings settings = snapshot();
    if (settings.accountSid.empty() || settings.authToken.empty() || settings.fromNumber.empty())
        throw SmsSendError("[SmsSender] No Twilio configuration — the SMS channel is registered but not configured.");
    if (!outbound::twilio::isAccountSidUsable(settings.accountSid))
        throw SmsSendError("[SmsSender] The account SID may hold only letters and digits; nothing was sent.");
    const outbound::twilio::Reply reply =
        outbound::twilio::postForm(settings, "Messages.json", {{"From", settings.fromNumber}, {"To", to}, {"Body", body}});
    // Tested before the status, because a transfer can still fail after a 200 has arrived.
    if (reply.curlCode != 0) {
        const std::string message = "curl_easy_perform() failed: " + outbound::twilio::curlErrorText(reply.curlCode);
        spdlog::error("[SmsSender] {}", message);
        throw SmsSendError("[SmsSender] " + message);
    }
    if (reply.status < 200 || reply.status > 299) {
        const std::string text = "[SmsSender] Twilio returned HTTP " + std::to_string(reply.status) + ": " + reply.body;
        spdlog::error("{}", text);
        throw SmsSendError(text);
    }
    spdlog::info("[SmsSender] SMS sent to {} ({} bytes body).", to, body.size());
}

}  // namespace arvane::outbound
