/*
 * Places a phone call by wrapping the message in a small XML document and posting it to the
 * provider. A refusal, a transport error or a status outside 200 to 299 ends in a VoiceSendError.
 * The settings are guarded by the mutex, and call uses one copy of them from its checks to the
 * request, so a concurrent reconfigure cannot mix two accounts.
 */
#include "outbound/VoiceSender.h"

#include <spdlog/spdlog.h>

namespace arvane::outbound {

VoiceSender::VoiceSender(SmsSettings settings) : settings_(std::move(settings)) {}

void VoiceSender::reconfigure(SmsSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

SmsSettings VoiceSender::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void VoiceSender::call(const std::string& to, const std::string& message) {
    const SmsSettings settings = snapshot();
    if (settings.accountSid.empty() || settings.authToken.empty() || settings.fromNumber.empty())
        throw VoiceSendError(
            "[VoiceSender] No Twilio configuration — the voice channel is registered but not configured.");
    if (!outbound::twilio::isAccountSidUsable(settings.accountSid))
        throw VoiceSendError("[VoiceSender] The account SID may hold only letters and digits; no call was placed.");
    // The message is escaped here for XML, and postForm then percent-encodes the whole document
    // for the form. Both are needed: without the first, a message such as "a < b" would break the
    // markup.
    const std::string twiml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Say>" +
                              outbound::twilio::escapeForSay(message) + "</Say></Response>";
    const outbound::twilio::Reply reply =
        outbound::twilio::postForm(settings, "Calls.json", {{"From", settings.fromNumber}, {"To", to}, {"Twiml", twiml}});
    if (reply.curlCode != 0) {
        const std::string text = "curl_easy_perform() failed: " + outbound::twilio::curlErrorText(reply.curlCode);
        spdlog::error("[VoiceSender] {}", text);
        throw VoiceSendError("[VoiceSender] " + text);
    }
    if (reply.status < 200 || reply.status > 299) {
        const std::string text =
            "[VoiceSender] Twilio returned HTTP " + std::to_string(reply.status) + ": " + reply.body;
        spdlog::error("{}", text);
        throw VoiceSendError(text);
    }
    // Counts the bytes of the message as given, before escaping and before unusable characters are
    // dropped.
    spdlog::info("[VoiceSender] Voice call placed to {} ({} bytes spoken).", to, message.size());
}

}  // namespace arvane::outbound
