#pragma once

#include <cstdint>
#include <string>

namespace arvane::core::notify {

// The alarm notification pipeline hands every message to a channel driver;
// the drivers themselves (mail, SMS, voice) live with outbound messaging.
enum class NotificationChannel : std::int32_t { Email = 0, Sms = 1, Voice = 2 };

// One message to one recipient on one channel.
struct DeliveryRequest {
    NotificationChannel channel = NotificationChannel::Email;
    std::string contactId;
    std::string address;  // e-mail address, or a phone number for sms and voice
    std::string subject;  // empty for sms and voice
    std::string body;
};

class IDeliveryDriver {
public:
    virtual ~IDeliveryDriver() = default;
    virtual bool supports(NotificationChannel channel) const = 0;
    // True when the message was handed over; never throws.
    virtual bool deliver(const DeliveryRequest& request) = 0;
};

}  // namespace arvane::core::notify
