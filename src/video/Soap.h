#pragma once
// ONVIF over SOAP 1.2: the request record, the HTTP transport (replies capped
// at 1 MiB), the envelope, the WS-Security UsernameToken with a password
// digest, and the small text and URL helpers the ONVIF calls share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/GuardedDestination.h"
#include "video/CameraConfig.h"

namespace arvane::video {

inline constexpr const char* kSoapEnvelopeNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* kOnvifDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char* kOnvifMediaNs = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char* kOnvifSchemaNs = "http://www.onvif.org/ver10/schema";
inline constexpr const char* kOnvifPtzNs = "http://www.onvif.org/ver20/ptz/wsdl";

struct SoapRequest {
    std::string url;
    std::string action;
    std::string body;
};

// The reply body when `error` is empty; otherwise the operator's error text,
// and for a reply outside 2xx whatever body the camera sent with it.
struct SoapReply {
    std::string body;
    std::string error;
    bool ok() const { return error.empty(); }
};

using SoapTransport = std::function<SoapReply(const SoapRequest&)>;

// POSTs with libcurl: connect time-out 5 s, total `timeoutSeconds`, no
// redirects, http and https only, at most `maxReplyBytes` of reply, held to
// the policy `policies` gives at each call (none: the default policy).
SoapTransport curlSoapTransport(std::int64_t timeoutSeconds, std::size_t maxReplyBytes = 1024 * 1024,
                                outbound::PolicySource policies = {});

std::string soapEnvelope(std::string_view header, std::string_view body);
std::string xmlEscape(std::string_view text);
std::string trimWhitespace(std::string_view text);
std::vector<std::string> splitWhitespace(std::string_view text);
// A refused sign-in: HTTP 401, a bare HTTP 400 (many cameras answer a
// rejected WS-Security token so) or a NotAuthorized fault.
bool isSoapAuthFailure(std::string_view text);
std::string urlHost(std::string_view url);
std::string sameHostHttpUrl(std::string_view url, std::string_view host);

// "{:%Y-%m-%dT%H:%M:%SZ}" of the time, whole seconds toward the past.
std::string soapTimestamp(std::chrono::system_clock::time_point time);
std::string wsUsernameToken(std::string_view username, std::string_view password, std::string_view nonce,
                            std::string_view created);
// Empty when the user name is empty. `clockOffset` is the camera's clock minus
// ours, so the creation time matches the camera's clock.
std::string wsSecurityHeader(const CameraCredentials& credentials,
                             std::chrono::nanoseconds clockOffset = std::chrono::nanoseconds(0));

// Whether a reply body is a SOAP fault; an unreadable body counts as one.
bool soapReplyIsFault(std::string_view body);

}  // namespace arvane::video
