#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::outbound {

// The Twilio account shared by the SMS and voice senders.
struct SmsSettings {
    std::string accountSid;
    std::string authToken;
    std::string fromNumber;
    // The REST origin; a setting so that a plant proxy or a test stand-in can
    // take its place.
    std::string apiBase = "https://api.twilio.com";
    // A PEM file of extra trust anchors; empty: the system's store.
    std::string caFile;
};

namespace twilio {

// What one provider request gave back.
struct Reply {
    int curlCode = 0;
    std::int64_t status = 0;
    std::string body;  // at most kMaxReplyBytes
};

inline constexpr std::size_t kMaxReplyBytes = 65536;

// The SID goes into the URL path, so only letters and digits pass.
bool isAccountSidUsable(std::string_view sid);

// POSTs the form fields (name, raw value; values percent-encoded here) to
// "<apiBase>/2010-04-01/Accounts/<sid>/<resource>" over https only, with
// the account as Basic credentials. Redirects are not followed.
Reply postForm(const SmsSettings& settings, std::string_view resource,
               const std::vector<std::pair<std::string, std::string>>& fields);

std::string curlErrorText(int code);

// The text of a TwiML <Say>: markup escaped, and characters XML 1.0 does not
// allow (most control bytes, U+FFFE, U+FFFF, broken UTF-8) dropped.
std::string escapeForSay(std::string_view message);

}  // namespace twilio
}  // namespace arvane::outbound
