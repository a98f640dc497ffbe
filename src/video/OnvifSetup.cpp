/*
 * Sets up an ONVIF camera over SOAP: it reads the clock, device details, service addresses and
 * profiles, then the stream and snapshot addresses, and recommends one profile. The clock comes
 * first because call() stamps its sign-in header with local time plus the learned offset, which
 * the client keeps between calls. Details and capabilities are optional unless the sign-in is
 * refused, while a failed profile list ends the set-up. The free parsers turn XML replies into
 * plain values and report missing data as empty, zero or no value, so one odd reply need not stop
 * the rest.
 */
#include "video/OnvifSetup.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "video/XmlReader.h"

namespace arvane::video {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxProfiles = 8;
constexpr const char* kBadCredentials = "The camera did not accept that user name and password.";
constexpr const char* kRefused = "The camera refused the request.";
constexpr const char* kUnreachable = "Could not reach the camera. Check that it is powered on and on this network.";

// Compared as a prefix of the transport's error text in unreachable(), so a change of wording on
// either side turns a policy refusal into the general "could not reach" message.
constexpr const char* kPolicyRefusal = "camera address refused by the outbound HTTP settings";
constexpr const char* kNotAllowed = "The outbound HTTP settings do not allow calls to that camera address.";

// A transport failure as the operator reads it; the transport's own text stays out.
OnvifError unreachable(const SoapReply& reply) {
    if (reply.error.rfind(kPolicyRefusal, 0) == 0) return OnvifError{OnvifErrorKind::Unreachable, kNotAllowed};
    return OnvifError{OnvifErrorKind::Unreachable, kUnreachable};
}

// A 400 with a SOAP fault of another kind is the camera refusing the request;
// a bare 400 is how many cameras refuse a sign-in.
bool carriesOtherFault(const std::string& body) {
    // An empty body or a sign-in fault answers false, which leaves the 400 to the sign-in test in
    // call().
    if (trimWhitespace(body).empty() || isSoapAuthFailure(body)) return false;
    const auto doc = XmlDocument::parse(body);
    return doc && (doc->root().name() == "Fault" || doc->root().find("Fault").has_value());
}

std::string deviceAction(const char* op) { return std::string(kOnvifDeviceNs) + "/" + op; }
std::string mediaAction(const char* op) { return std::string(kOnvifMediaNs) + "/" + op; }

// A missing parent, a missing element and text that is not a number all read as 0. A date without
// a Month therefore fails validDate(), while a time without Seconds counts as second 0.
long readNumber(const std::optional<XmlElement>& parent, const char* name) {
    if (!parent) return 0;
    const auto element = parent->find(name);
    if (!element) return 0;
    const std::string text = element->text();
    return std::strtol(text.c_str(), nullptr, 10);
}

std::string childText(const XmlElement& parent, const char* name) {
    const auto element = parent.find(name);
    return element ? trimWhitespace(element->text()) : std::string();
}

bool validDate(long y, long m, long d) {
    // The month is checked before it indexes kDays. With the leap rule below, 2024-02-29 passes
    // and 2023-02-29 does not.
    if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const long last = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    return d <= last;
}

// Days from 1970-01-01 (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count as months of the year before, so the leap day falls at the end of
    // the shifted year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives era -1 and yoe 399, which keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::string upper(std::string text) {
    // Changes ASCII letters only, so the result does not depend on the locale.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The reported service address of a capability section, e.g. Media/XAddr.
std::string capabilityAddress(const XmlElement& root, const char* section) {
    const auto element = root.find(section);
    // A missing section and a section without XAddr both give an empty string, which setup() takes
    // as "not reported".
    if (!element) return {};
    const auto xaddr = element->child("XAddr");
    return xaddr ? trimWhitespace(xaddr->text()) : std::string();
}

}  // namespace

const char* onvifErrorKindName(OnvifErrorKind kind) {
    switch (kind) {
        case OnvifErrorKind::Unreachable: return "unreachable";
        case OnvifErrorKind::Unauthorized: return "unauthorized";
        case OnvifErrorKind::Unsupported: return "unsupported";
    }
    // Reached only by a value outside the enumerators, since each named kind returns above.
    return "unreachable";
}

OnvifSetupClient::OnvifSetupClient(SoapTransport transport, SystemClock clock)
    : transport_(std::move(transport)), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point OnvifSetupClient::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Sends one request and returns the raw reply body, or an error sorted into the three kinds. The
// sign-in header is built anew for each call with a fresh nonce and time stamp; with an empty user
// name the header stays empty and the request goes out unsigned.
std::variant<std::string, OnvifError> OnvifSetupClient::call(const std::string& url, const char* action,
                                                             const std::string& body,
                                                             const CameraCredentials& credentials) {
    std::string header;
    if (!credentials.username.empty()) {
        unsigned char nonce[16];
        // RAND_bytes returns 1 on success only. Without random bytes the call ends before a
        // request is sent.
        if (RAND_bytes(nonce, sizeof(nonce)) != 1) return OnvifError{OnvifErrorKind::Unreachable, kUnreachable};
        // With the local clock at 12:00 and a camera ten minutes ahead, the stamp reads 12:10, the
        // camera's own time. The cast brings the sum back to the system clock's duration, which
        // can be coarser than nanoseconds.
        const auto created = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now() + offset_);
        header = wsUsernameToken(credentials.username, credentials.password,
                                 std::string_view(reinterpret_cast<const char*>(nonce), sizeof(nonce)),
                                 soapTimestamp(created));
    }
    const auto reply = transport_({url, action, soapEnvelope(header, body)});
    if (!reply.ok()) {
        // This has to come before the sign-in test: a 400 can also mean a refused sign-in, and the
        // operator would be told to check a password that is not the problem.
        if (reply.error.find("HTTP 400") != std::string::npos && carriesOtherFault(reply.body))
            return OnvifError{OnvifErrorKind::Unsupported, kRefused};
        if (isSoapAuthFailure(reply.error) || (!reply.body.empty() && isSoapAuthFailure(reply.body)))
            return OnvifError{OnvifErrorKind::Unauthorized, kBadCredentials};
        return unreachable(reply);
    }
    // A fault can also arrive in a reply the transport counts as a success, so the body is checked
    // before it is handed on.
    if (soapReplyIsFault(reply.body)) {
        if (isSoapAuthFailure(reply.body)) return OnvifError{OnvifErrorKind::Unauthorized, kBadCredentials};
        return OnvifError{OnvifErrorKind::Unsupported, kRefused};
    }
    return reply.body;
}

// Each run resets and relearns offset_, so one client must not run two set-ups at the same time.
OnvifSetupOutcome OnvifSetupClient::setup(const std::string& deviceUrl, const CameraCredentials& credentials) {
    if (deviceUrl.rfind("http://", 0) != 0 && deviceUrl.rfind("https://", 0) != 0)
        return OnvifError{OnvifErrorKind::Unreachable, kNotACameraAddress};
    const std::string host = urlHost(deviceUrl);
    // Clears what an earlier run learned; if this camera's clock cannot be read, the stamps use
    // plain local time.
    offset_ = std::chrono::nanoseconds(0);
    {
        // Goes straight to the transport without credentials, because a valid time stamp needs the
        // offset this reply supplies. A failed request ends the set-up, but an unreadable clock
        // does not.
        const auto reply = transport_({deviceUrl, deviceAction("GetSystemDateAndTime").c_str(),
                                       soapEnvelope({}, "<tds:GetSystemDateAndTime/>")});
        if (!reply.ok()) return unreachable(reply);
        if (const auto cameraTime = parseCameraClock(reply.body)) offset_ = *cameraTime - now();
    }
    OnvifSetupResult result;
    {
        auto info = call(deviceUrl, deviceAction("GetDeviceInformation").c_str(), "<tds:GetDeviceInformation/>",
                         credentials);
        if (auto* error = std::get_if<OnvifError>(&info)) {
            // Only a refused sign-in stops here, as the later calls use the same credentials.
            // Other errors leave manufacturer and model empty.
            if (error->kind == OnvifErrorKind::Unauthorized) return *error;
        } else if (const auto doc = XmlDocument::parse(std::get<std::string>(info))) {
            result.manufacturer = childText(doc->root(), "Manufacturer");
            result.model = childText(doc->root(), "Model");
        }
    }
    // The fallback is set before the capabilities are asked for, so the profile calls have an
    // address even if that request fails or names no media service.
    result.mediaUrl = deviceUrl;
    {
        auto caps = call(deviceUrl, deviceAction("GetCapabilities").c_str(),
                         "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", credentials);
        if (auto* error = std::get_if<OnvifError>(&caps)) {
            if (error->kind == OnvifErrorKind::Unauthorized) return *error;
        } else if (const auto doc = XmlDocument::parse(std::get<std::string>(caps))) {
            if (const auto media = capabilityAddress(doc->root(), "Media"); !media.empty()) {
                // The next calls send the sign-in header to this address, so one on another host
                // is not taken from the camera's reply.
                if (auto accepted = sameHostHttpUrl(media, host); !accepted.empty())
                    result.mediaUrl = std::move(accepted);
                else
                    spdlog::warn("[OnvifSetup] Ignoring the media service address '{}' reported by the camera at '{}': "
                                 "it is not an http(s) address on that camera. Using the device service address "
                                 "instead.",
                                 media, host);
            }
            // PTZ has no fallback address: ptzUrl stays empty when none is reported or the
            // reported one is turned down.
            if (const auto ptz = capabilityAddress(doc->root(), "PTZ"); !ptz.empty()) {
                if (auto accepted = sameHostHttpUrl(ptz, host); !accepted.empty())
                    result.ptzUrl = std::move(accepted);
                else
                    spdlog::warn("[OnvifSetup] Ignoring the PTZ service address '{}' reported by the camera at '{}': "
                                 "it is not an http(s) address on that camera. PTZ will not be offered.",
                                 ptz, host);
            }
        }
    }
    {
        auto profiles = call(result.mediaUrl, mediaAction("GetProfiles").c_str(), "<trt:GetProfiles/>", credentials);
        // Unlike the two steps before, any error ends the set-up here, since nothing can be shown
        // without profiles.
        if (auto* error = std::get_if<OnvifError>(&profiles)) return *error;
        result.profiles = parseProfiles(std::get<std::string>(profiles));
        if (result.profiles.empty())
            return OnvifError{OnvifErrorKind::Unsupported, "The camera reports no video streams."};
        // Bounds the loop below, which makes one request per profile. The first eight in the
        // camera's order are kept, so a ninth is not considered for the recommendation either.
        if (result.profiles.size() > kMaxProfiles) result.profiles.resize(kMaxProfiles);
    }
    for (auto& profile : result.profiles) {
        const std::string body =
            "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
            "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
            xmlEscape(profile.token) + "</trt:ProfileToken></trt:GetStreamUri>";
        auto reply = call(result.mediaUrl, mediaAction("GetStreamUri").c_str(), body, credentials);
        // An error leaves this profile's streamUri empty and the loop goes on; the check at the
        // end needs just one profile with an address.
        if (auto* text = std::get_if<std::string>(&reply)) profile.streamUri = parseMediaUri(*text, host);
    }
    result.recommended = pickRecommendedProfile(result.profiles);
    {
        // The index cannot be -1, because an empty profile list has already returned. Only this
        // profile is asked for a snapshot address, and a failure leaves it empty without ending
        // the set-up.
        auto& profile = result.profiles[static_cast<std::size_t>(result.recommended)];
        const std::string body = "<trt:GetSnapshotUri><trt:ProfileToken>" + xmlEscape(profile.token) +
                                 "</trt:ProfileToken></trt:GetSnapshotUri>";
        auto reply = call(result.mediaUrl, mediaAction("GetSnapshotUri").c_str(), body, credentials);
        if (auto* text = std::get_if<std::string>(&reply)) profile.snapshotUri = parseMediaUri(*text, host);
    }
    bool anyStream = false;
    for (const auto& profile : result.profiles) anyStream = anyStream || !profile.streamUri.empty();
    if (!anyStream) return OnvifError{OnvifErrorKind::Unsupported, "The camera did not give a video address."};
    return result;
}

// Reads only UTCDateTime, so a camera that reports just its local time gives no value, as does a
// reply that cannot be parsed or an impossible date.
std::optional<std::chrono::system_clock::time_point> parseCameraClock(const std::string& reply) {
    const auto doc = XmlDocument::parse(reply);
    if (!doc) return std::nullopt;
    const auto utc = doc->root().find("UTCDateTime");
    if (!utc) return std::nullopt;
    const auto date = utc->find("Date");
    const auto time = utc->find("Time");
    if (!date || !time) return std::nullopt;
    const long y = readNumber(date, "Year"), m = readNumber(date, "Month"), d = readNumber(date, "Day");
    if (!validDate(y, m, d)) return std::nullopt;
    const long long seconds = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400LL +
                              readNumber(time, "Hour") * 3600LL + readNumber(time, "Minute") * 60LL +
                              readNumber(time, "Second");
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Learns the same offset as setup() but for callers without a client. No value means it could not
// be learned, which differs from an offset of zero; a positive offset means the camera is ahead.
std::optional<std::chrono::nanoseconds> learnClockOffset(const SoapTransport& transport, const std::string& url,
                                                         const SystemClock& now) {
    const auto reply =
        transport({url, deviceAction("GetSystemDateAndTime"), soapEnvelope({}, "<tds:GetSystemDateAndTime/>")});
    if (!reply.ok()) return std::nullopt;
    const auto cameraTime = parseCameraClock(reply.body);
    if (!cameraTime) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*cameraTime -
                                                                (now ? now() : std::chrono::system_clock::now()));
}

std::vector<OnvifProfile> parseProfiles(const std::string& reply) {
    std::vector<OnvifProfile> out;
    const auto doc = XmlDocument::parse(reply);
    if (!doc) return out;
    for (const auto& element : doc->root().findAll("Profiles")) {
        const auto token = element.attribute("token");
        // Stream and snapshot requests name a profile by its token, so one without a token cannot
        // be used.
        if (!token) continue;
        OnvifProfile profile;
        profile.token = *token;
        if (const auto name = element.child("Name")) profile.name = trimWhitespace(name->text());
        if (profile.name.empty()) profile.name = profile.token;
        if (const auto encoder = element.find("VideoEncoderConfiguration")) {
            std::string codec = upper(childText(*encoder, "Encoding"));
            // Brings spellings to one form, since pickRecommendedProfile() compares with "H264"
            // exactly: "h.264" becomes "H.264" above and "H264" here, and "hevc" ends as "H265".
            // Other codecs keep their upper-case name.
            if (codec == "H.264") codec = "H264";
            if (codec == "H.265" || codec == "HEVC") codec = "H265";
            profile.codec = std::move(codec);
            const auto resolution = encoder->find("Resolution");
            profile.width = static_cast<std::int32_t>(readNumber(resolution, "Width"));
            profile.height = static_cast<std::int32_t>(readNumber(resolution, "Height"));
        }
        profile.ptz = element.find("PTZConfiguration").has_value();
        out.push_back(std::move(profile));
    }
    return out;
}

// Returns the reported address without its user name and password, and with a loopback or
// unspecified host replaced by deviceHost. With deviceHost "cam", the authority
// "user:pw@localhost:554" becomes "cam:554"; scheme, path and query stay as reported. An address
// without "://" gives an empty string.
std::string parseMediaUri(const std::string& reply, const std::string& deviceHost) {
    const auto doc = XmlDocument::parse(reply);
    if (!doc) return {};
    std::string address;
    if (const auto media = doc->root().find("MediaUri"))
        if (const auto uri = media->find("Uri")) address = trimWhitespace(uri->text());
    // Some replies may carry Uri outside a MediaUri element, so any Uri in the document is the
    // second choice.
    if (address.empty())
        if (const auto uri = doc->root().find("Uri")) address = trimWhitespace(uri->text());
    const auto sep = address.find("://");
    if (address.empty() || sep == std::string::npos) return {};
    const std::string scheme = address.substr(0, sep + 3);
    const std::string rest = address.substr(sep + 3);
    const auto pathStart = rest.find_first_of("/?");
    std::string authority = rest.substr(0, pathStart);
    const std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    // Cuts at the last @, so a password that itself holds an @ is removed whole.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    const std::string host = urlHost(scheme + authority);
    // These hosts mean the camera itself, but used from here they would point at this machine.
    if ((host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost") && !deviceHost.empty()) {
        const auto colon = authority.find(':');
        // The port is carried over only when the authority has exactly one colon; "localhost"
        // alone gives just the device host.
        const bool oneColon = colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos;
        authority = deviceHost + (oneColon ? authority.substr(colon) : std::string());
    }
    return scheme + authority + path;
}

// Picks the largest H264 picture. Among H265 3840x2160, H264 1280x720 and H264 1920x1080 the
// answer is 2. Without any H264 profile it is 0, and only an empty list gives -1.
int pickRecommendedProfile(const std::vector<OnvifProfile>& profiles) {
    if (profiles.empty()) return -1;
    int best = -1;
    std::int64_t bestArea = -1;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (profiles[i].codec != "H264") continue;
        // Widened before multiplying, as the sizes come from the camera and their product could
        // overflow 32 bits.
        const std::int64_t area = static_cast<std::int64_t>(profiles[i].width) * profiles[i].height;
        // Strictly greater, so of equal sizes the first wins. Starting from -1 lets a profile
        // without a reported size, area 0, still be chosen.
        if (area > bestArea) {
            bestArea = area;
            best = static_cast<int>(i);
        }
    }
    return best < 0 ? 0 : best;
}

json profileToJson(const OnvifProfile& p) {
    return json{{"token", p.token},     {"name", p.name}, {"codec", p.codec},         {"width", p.width},
                {"height", p.height},   {"ptz", p.ptz},   {"streamUri", p.streamUri}, {"snapshotUri", p.snapshotUri}};
}

json setupResultToJson(const OnvifSetupResult& r) {
    json profiles = json::array();
    for (const auto& p : r.profiles) profiles.push_back(profileToJson(p));
    // "recommended" is an index into "profiles", so the array must keep the order of r.profiles.
    return json{{"manufacturer", r.manufacturer}, {"model", r.model},       {"mediaUrl", r.mediaUrl},
                {"ptzUrl", r.ptzUrl},             {"profiles", profiles}, {"recommended", r.recommended}};
}

}  // namespace arvane::video
