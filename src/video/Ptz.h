#pragma once
// Pan, tilt and zoom over ONVIF: the browser's request body checked into a
// command, the command sent as ContinuousMove (with a time-out, so a lost
// Stop cannot leave the camera turning), Stop or GotoPreset, and the presets
// read from GetPresets.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "video/CameraConfig.h"
#include "video/Soap.h"

namespace arvane::video {

enum class PtzAction { Move = 0, Stop = 1, Preset = 2 };

struct PtzCommand {
    PtzAction action = PtzAction::Stop;
    double pan = 0;
    double tilt = 0;
    double zoom = 0;
    std::string preset;
};

struct PtzPreset {
    std::string token;
    std::string name;
};

// How long one ContinuousMove lasts at most without a Stop.
inline constexpr const char* kPtzMoveTimeout = "PT10S";

const char* ptzActionName(PtzAction action);
std::variant<PtzCommand, std::string> parsePtzCommand(const nlohmann::json& body);

SoapRequest ptzCommandRequest(const CameraConfig& camera, const PtzCommand& command, const std::string& security);
SoapRequest getPresetsRequest(const CameraConfig& camera, const std::string& security);
std::vector<PtzPreset> parsePresets(const std::string& reply);

// Empty on success, else the error text. `clockOffset` is the camera's clock
// minus ours, applied to the WS-Security creation time.
std::string onvifPtzCommand(const SoapTransport& transport, const CameraConfig& camera,
                            const CameraCredentials& credentials, const PtzCommand& command,
                            std::chrono::nanoseconds clockOffset = {});
std::variant<std::vector<PtzPreset>, std::string> onvifGetPresets(const SoapTransport& transport,
                                                                  const CameraConfig& camera,
                                                                  const CameraCredentials& credentials,
                                                                  std::chrono::nanoseconds clockOffset = {});

}  // namespace arvane::video
