#pragma once
// Setting up a camera from its ONVIF device service: its clock (so that the
// WS-Security creation times match it), maker and model, media and PTZ
// service addresses, video profiles and their stream and snapshot addresses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "video/CameraConfig.h"
#include "video/Soap.h"

namespace arvane::video {

struct OnvifProfile {
    std::string token;
    std::string name;
    std::string codec;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool ptz = false;
    std::string streamUri;
    std::string snapshotUri;
};

struct OnvifSetupResult {
    std::string manufacturer;
    std::string model;
    std::string mediaUrl;
    std::string ptzUrl;
    std::vector<OnvifProfile> profiles;
    std::int32_t recommended = 0;
};

enum class OnvifErrorKind { Unreachable = 0, Unauthorized = 1, Unsupported = 2 };

struct OnvifError {
    OnvifErrorKind kind = OnvifErrorKind::Unreachable;
    std::string message;
};

using OnvifSetupOutcome = std::variant<OnvifSetupResult, OnvifError>;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char* kNotACameraAddress = "That is not a camera address.";

class OnvifSetupClient final {
public:
    OnvifSetupClient(SoapTransport transport, SystemClock clock);
    OnvifSetupOutcome setup(const std::string& deviceUrl, const CameraCredentials& credentials);

private:
    std::variant<std::string, OnvifError> call(const std::string& url, const char* action, const std::string& body,
                                               const CameraCredentials& credentials);
    std::chrono::system_clock::time_point now() const;

    SoapTransport transport_;
    SystemClock clock_;
    std::chrono::nanoseconds offset_{0};
};

// The camera's UTC time from a GetSystemDateAndTime reply; nothing when it
// has none or an invalid date.
std::optional<std::chrono::system_clock::time_point> parseCameraClock(const std::string& reply);
// Asks the device service for its clock (unsigned) and returns camera minus
// `now()`; nothing when it cannot be learned.
std::optional<std::chrono::nanoseconds> learnClockOffset(const SoapTransport& transport, const std::string& url,
                                                         const SystemClock& now = {});
std::vector<OnvifProfile> parseProfiles(const std::string& reply);
std::string parseMediaUri(const std::string& reply, const std::string& deviceHost);
int pickRecommendedProfile(const std::vector<OnvifProfile>& profiles);

nlohmann::json profileToJson(const OnvifProfile& profile);
nlohmann::json setupResultToJson(const OnvifSetupResult& result);
const char* onvifErrorKindName(OnvifErrorKind kind);

}  // namespace arvane::video
