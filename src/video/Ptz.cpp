#include "video/Ptz.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "video/XmlReader.h"

namespace arvane::video {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxPresetToken = 64;
constexpr const char* kRejected = "camera rejected the PTZ request";
constexpr const char* kNoService = "camera has no ONVIF service URL";

bool readPtzAxis(const json& body, const char* key, double& out) {
    out = 0;
    const auto it = body.find(key);
    if (it == body.end()) return true;
    if (!it->is_number()) return false;
    const double value = it->get<double>();
    if (!std::isfinite(value)) return false;
    out = std::clamp(value, -1.0, 1.0);
    return true;
}

std::string ptzEnvelope(const std::string& body, const std::string& security) {
    std::string out = fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"{}\" xmlns:tptz=\"{}\" xmlns:tt=\"{}\">",
        kSoapEnvelopeNs, kOnvifPtzNs, kOnvifSchemaNs);
    if (!security.empty()) out += "<s:Header>" + security + "</s:Header>";
    return out + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string profileElement(const CameraConfig& camera) {
    return "<tptz:ProfileToken>" + xmlEscape(camera.profileToken) + "</tptz:ProfileToken>";
}

std::string action(const char* operation) { return std::string(kOnvifPtzNs) + "/" + operation; }

}  // namespace

const char* ptzActionName(PtzAction a) {
    switch (a) {
        case PtzAction::Move: return "move";
        case PtzAction::Stop: return "stop";
        case PtzAction::Preset: return "preset";
    }
    return "stop";
}

std::variant<PtzCommand, std::string> parsePtzCommand(const json& body) {
    if (!body.is_object()) return std::string("body must be an object");
    const auto actionIt = body.find("action");
    const std::string word = actionIt != body.end() && actionIt->is_string() ? actionIt->get<std::string>() : "";
    PtzCommand command;
    if (word == "stop") {
        command.action = PtzAction::Stop;
        return command;
    }
    if (word == "move") {
        command.action = PtzAction::Move;
        if (!readPtzAxis(body, "pan", command.pan) || !readPtzAxis(body, "tilt", command.tilt) ||
            !readPtzAxis(body, "zoom", command.zoom))
            return std::string("pan, tilt and zoom must be numbers");
        return command;
    }
    if (word == "preset") {
        const auto it = body.find("preset");
        if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return std::string("preset token is required");
        if (it->get_ref<const std::string&>().size() > kMaxPresetToken) return std::string("preset token too long");
        command.action = PtzAction::Preset;
        command.preset = it->get<std::string>();
        return command;
    }
    return std::string("action must be move, stop or preset");
}

SoapRequest ptzCommandRequest(const CameraConfig& camera, const PtzCommand& command, const std::string& security) {
    std::string body;
    const char* operation = "Stop";
    switch (command.action) {
        case PtzAction::Move:
            operation = "ContinuousMove";
            body = fmt::format(
                "<tptz:ContinuousMove>{}<tptz:Velocity><tt:PanTilt x=\"{:.3f}\" y=\"{:.3f}\"/><tt:Zoom "
                "x=\"{:.3f}\"/></tptz:Velocity><tptz:Timeout>{}</tptz:Timeout></tptz:ContinuousMove>",
                profileElement(camera), command.pan, command.tilt, command.zoom, kPtzMoveTimeout);
            break;
        case PtzAction::Stop:
            body = "<tptz:Stop>" + profileElement(camera) +
                   "<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom></tptz:Stop>";
            break;
        case PtzAction::Preset:
            operation = "GotoPreset";
            body = "<tptz:GotoPreset>" + profileElement(camera) + "<tptz:PresetToken>" + xmlEscape(command.preset) +
                   "</tptz:PresetToken></tptz:GotoPreset>";
            break;
    }
    return {camera.onvifUrl, action(operation), ptzEnvelope(body, security)};
}

SoapRequest getPresetsRequest(const CameraConfig& camera, const std::string& security) {
    return {camera.onvifUrl, action("GetPresets"),
            ptzEnvelope("<tptz:GetPresets>" + profileElement(camera) + "</tptz:GetPresets>", security)};
}

std::vector<PtzPreset> parsePresets(const std::string& reply) {
    std::vector<PtzPreset> out;
    const auto doc = XmlDocument::parse(reply);
    if (!doc) return out;
    for (const auto& element : doc->root().findAll("Preset")) {
        const auto token = element.attribute("token");
        if (!token) continue;
        PtzPreset preset{*token, {}};
        if (const auto name = element.find("Name")) preset.name = name->text();
        if (preset.name.empty()) preset.name = preset.token;
        out.push_back(std::move(preset));
    }
    return out;
}

std::string onvifPtzCommand(const SoapTransport& transport, const CameraConfig& camera,
                            const CameraCredentials& credentials, const PtzCommand& command,
                            std::chrono::nanoseconds clockOffset) {
    if (camera.onvifUrl.empty()) return kNoService;
    const auto reply = transport(ptzCommandRequest(camera, command, wsSecurityHeader(credentials, clockOffset)));
    if (!reply.ok()) return reply.error;
    if (soapReplyIsFault(reply.body)) return kRejected;
    return {};
}

std::variant<std::vector<PtzPreset>, std::string> onvifGetPresets(const SoapTransport& transport,
                                                                  const CameraConfig& camera,
                                                                  const CameraCredentials& credentials,
                                                                  std::chrono::nanoseconds clockOffset) {
    if (camera.onvifUrl.empty()) return std::string(kNoService);
    const auto reply = transport(getPresetsRequest(camera, wsSecurityHeader(credentials, clockOffset)));
    if (!reply.ok()) return reply.error;
    if (soapReplyIsFault(reply.body)) return std::string(kRejected);
    return parsePresets(reply.body);
}

}  // namespace arvane::video
