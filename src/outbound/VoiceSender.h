#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include "outbound/TwilioRequest.h"

namespace arvane::outbound {

// Every failure of a call; the message begins with "[VoiceSender] ".
class VoiceSendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Places one call that reads a message aloud, through the provider's Calls
// resource; acceptance by the provider is success.
class VoiceSender final {
public:
    explicit VoiceSender(SmsSettings settings = {});
    VoiceSender(const VoiceSender&) = delete;
    VoiceSender& operator=(const VoiceSender&) = delete;

    void reconfigure(SmsSettings settings);
    SmsSettings snapshot() const;
    // Throws VoiceSendError unless the provider accepted the call.
    void call(const std::string& to, const std::string& message);

private:
    mutable std::mutex mutex_;
    SmsSettings settings_;
};

}  // namespace arvane::outbound
