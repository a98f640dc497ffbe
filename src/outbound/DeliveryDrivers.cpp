/*
 * Adapts the mail, SMS and voice senders to one driver interface that answers with true or false.
 * Each deliver passes its channel, log texts and a lambda holding the actual send to
 * deliverThrough, which checks the channel, runs the lambda and turns standard exceptions into a
 * log line and false. True means that the sender returned without throwing.
 */
#include "outbound/DeliveryDrivers.h"

#include <spdlog/spdlog.h>

#include "outbound/MailSender.h"
#include "outbound/SmsSender.h"
#include "outbound/VoiceSender.h"

namespace arvane::outbound {

namespace {

using core::notify::DeliveryRequest;
using core::notify::NotificationChannel;

// The texts are format strings resolved at run time, so the compiler does not check their
// placeholders: refusal takes the address, the other two the address and the error text.
struct DriverTexts {
    const char* refusal;
    const char* failure;
    const char* unexpected;
};

// Runs the sender and turns its outcome into the driver's answer.
template <typename SenderError, typename Send>
bool deliverThrough(NotificationChannel own, const DeliveryRequest& request, const DriverTexts& texts, Send&& send) {
    if (request.channel != own) {
        spdlog::warn(fmt::runtime(texts.refusal), request.address);
        return false;
    }
    // The sender's own error type is caught first, so expected failures get their own text.
    // Something thrown that is not a std::exception would pass through to the caller.
    try {
        send();
        return true;
    } catch (const SenderError& e) {
        spdlog::error(fmt::runtime(texts.failure), request.address, e.what());
    } catch (const std::exception& e) {
        spdlog::error(fmt::runtime(texts.unexpected), request.address, e.what());
    }
    return false;
}

constexpr DriverTexts kEmail{"[EmailDeliveryDriver] Asked to send a non-email request to {} — refusing.",
                             "[EmailDeliveryDriver] Failed to send to {}: {}",
                             "[EmailDeliveryDriver] Unexpected error sending to {}: {}"};
constexpr DriverTexts kSms{"[SmsDeliveryDriver] Asked to send a non-SMS request to {} — refusing.",
                           "[SmsDeliveryDriver] Failed to send to {}: {}",
                           "[SmsDeliveryDriver] Unexpected error sending to {}: {}"};
constexpr DriverTexts kVoice{"[VoiceDeliveryDriver] Asked to send a non-voice request to {} — refusing.",
                             "[VoiceDeliveryDriver] Failed to call {}: {}",
                             "[VoiceDeliveryDriver] Unexpected error calling {}: {}"};

}  // namespace

bool EmailDeliveryDriver::supports(NotificationChannel channel) const { return channel == NotificationChannel::Email; }

bool EmailDeliveryDriver::deliver(const DeliveryRequest& request) {
    return deliverThrough<MailSendError>(NotificationChannel::Email, request, kEmail, [&] {
        // Thrown inside the lambda on purpose: deliverThrough catches it, so a driver without a
        // sender logs the reason and returns false.
        if (sender_ == nullptr) throw std::runtime_error("no mail sender is wired");
        sender_->sendText({request.address}, request.subject, request.body);
    });
}

bool SmsDeliveryDriver::supports(NotificationChannel channel) const { return channel == NotificationChannel::Sms; }

bool SmsDeliveryDriver::deliver(const DeliveryRequest& request) {
    return deliverThrough<SmsSendError>(NotificationChannel::Sms, request, kSms, [&] {
        if (sender_ == nullptr) throw std::runtime_error("no SMS sender is wired");
        // Only the body is sent; the request's subject is not used on this channel.
        sender_->send(request.address, request.body);
    });
}

bool VoiceDeliveryDriver::supports(NotificationChannel channel) const { return channel == NotificationChannel::Voice; }

bool VoiceDeliveryDriver::deliver(const DeliveryRequest& request) {
    return deliverThrough<VoiceSendError>(NotificationChannel::Voice, request, kVoice, [&] {
        if (sender_ == nullptr) throw std::runtime_error("no voice sender is wired");
        // As with SMS, the subject is left out and the body alone is handed to the call.
        sender_->call(request.address, request.body);
    });
}

}  // namespace arvane::outbound
