#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include "outbound/TwilioRequest.h"

namespace arvane::outbound {

// Every failure of a send; the message begins with "[SmsSender] ".
class SmsSendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One text message per call through the provider's Messages resource, one
// HTTPS request, blocking the caller; nothing is retried.
class SmsSender final {
public:
    explicit SmsSender(SmsSettings settings = {});
    SmsSender(const SmsSender&) = delete;
    SmsSender& operator=(const SmsSender&) = delete;

    void reconfigure(SmsSettings settings);
    bool isConfigured() const;
    SmsSettings snapshot() const;
    // Throws SmsSendError unless the provider accepted the message.
    void send(const std::string& to, const std::string& body);

private:
    mutable std::mutex mutex_;
    SmsSettings settings_;
};

}  // namespace arvane::outbound
