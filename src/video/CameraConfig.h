#pragma once
// The camera record of the project's `cameras` section: its kinds,
// transports and states, the validation of the section, its three JSON forms
// (stored, configuration with the password masked, public) and the save step
// that keeps camera passwords in the secret store as references.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::core {
class ISecretStore;
}

namespace arvane::video {

enum class CameraKind { Rtsp = 0, Onvif = 1, Mjpeg = 2, Hls = 3, File = 4 };
enum class CameraTransport { Webrtc = 0, Mjpeg = 1, Hls = 2, File = 3 };
enum class CameraState { Online = 0, Offline = 1, Unconfigured = 2, RelayUnavailable = 3 };

struct CameraConfig {
    std::string id;
    std::string name;
    CameraKind kind = CameraKind::Rtsp;
    std::string url;
    std::string username;
    // Name of the secret holding the password; empty: no password.
    std::string passwordSecret;
    bool ptz = false;
    std::string onvifUrl;
    std::string profileToken = "Profile_1";
    std::string snapshotUrl;
};

// What the gateway presents to a camera. Never part of any JSON form, never logged.
struct CameraCredentials {
    std::string username;
    std::string password;
};

struct CameraParseResult {
    std::vector<CameraConfig> cameras;
    std::string error;
};

// One change of the secret store that a save asks for: a value to put, or
// (no value) a secret to remove.
struct SecretChange {
    std::string name;
    std::optional<std::string> value;
};

struct CameraSaveResult {
    nlohmann::json cameras;  // null on error
    std::string error;
    // To apply only once the document holding `cameras` is saved.
    std::vector<SecretChange> secretChanges;
};

const char* cameraKindName(CameraKind kind);
const char* cameraTransportName(CameraTransport transport);
const char* cameraStateName(CameraState state);
std::optional<CameraKind> parseCameraKind(std::string_view text);
CameraTransport cameraTransportOf(CameraKind kind);

bool isValidCameraId(std::string_view id);
bool urlHasUserInfo(std::string_view url);
std::string cameraSecretName(std::string_view id);
std::string checkCameraUrl(std::string_view label, std::string_view url, bool requireRtsp);
std::string stringMember(const nlohmann::json& value, const char* key);

CameraParseResult parseCameras(const nlohmann::json& cameras);

// Validates `incoming` against the stored section and returns the section to
// store with the secret-store changes it needs. Nothing is changed here: the
// caller saves the document first and then applies the changes.
CameraSaveResult saveCameras(const nlohmann::json& existing, const nlohmann::json& incoming,
                             const core::ISecretStore* store);
// Applies the changes in order; throws what the store throws.
void applySecretChanges(core::ISecretStore& store, const std::vector<SecretChange>& changes);

nlohmann::json cameraToJson(const CameraConfig& camera);
nlohmann::json maskedCameraJson(const CameraConfig& camera);
nlohmann::json publicCameraJson(const CameraConfig& camera, CameraState state);

}  // namespace arvane::video
