#pragma once

#include "core/notify/IDeliveryDriver.h"

namespace arvane::outbound {

class MailSender;
class SmsSender;
class VoiceSender;

// Thin adapters from the alarm notification pipeline to the senders: the
// right fields to the right sender, and its success or error as a boolean
// and one log line. They never throw and hold nothing but the sender.
class EmailDeliveryDriver final : public core::notify::IDeliveryDriver {
public:
    explicit EmailDeliveryDriver(MailSender* sender) : sender_(sender) {}
    bool supports(core::notify::NotificationChannel channel) const override;
    bool deliver(const core::notify::DeliveryRequest& request) override;

private:
    MailSender* sender_;
};

class SmsDeliveryDriver final : public core::notify::IDeliveryDriver {
public:
    explicit SmsDeliveryDriver(SmsSender* sender) : sender_(sender) {}
    bool supports(core::notify::NotificationChannel channel) const override;
    bool deliver(const core::notify::DeliveryRequest& request) override;

private:
    SmsSender* sender_;
};

class VoiceDeliveryDriver final : public core::notify::IDeliveryDriver {
public:
    explicit VoiceDeliveryDriver(VoiceSender* sender) : sender_(sender) {}
    bool supports(core::notify::NotificationChannel channel) const override;
    bool deliver(const core::notify::DeliveryRequest& request) override;

private:
    VoiceSender* sender_;
};

}  // namespace arvane::outbound
