/*
 * Turns the JSON list of cameras into checked records and back, and works out which secrets a save
 * has to write or delete. Parsing stops at the first bad entry and reports it through an error
 * string, so callers test that string before using the list. A save takes the passwords out of the
 * incoming list, parses the rest, then pairs each camera with its password by position and with
 * its stored entry by id. It only computes the secret changes; a separate later call applies them
 * to the store.
 */
#include "video/CameraConfig.h"

#include <map>
#include <set>

#include "core/config/SecretReference.h"
#include "core/base/ISecretStore.h"

namespace arvane::video {

using nlohmann::json;

namespace {

// The error text in parseCameras repeats this number, so the two must change together.
constexpr std::size_t kMaxIdLength = 48;

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// parseCameraKind reads these names back, so a stored kind survives a save and reload only while
// both lists agree.
const char* cameraKindName(CameraKind kind) {
    switch (kind) {
        case CameraKind::Rtsp: return "rtsp";
        case CameraKind::Onvif: return "onvif";
        case CameraKind::Mjpeg: return "mjpeg";
        case CameraKind::Hls: return "hls";
        case CameraKind::File: return "file";
    }
    return "rtsp";
}

const char* cameraTransportName(CameraTransport transport) {
    switch (transport) {
        case CameraTransport::Webrtc: return "webrtc";
        case CameraTransport::Mjpeg: return "mjpeg";
        case CameraTransport::Hls: return "hls";
        case CameraTransport::File: return "file";
    }
    return "webrtc";
}

const char* cameraStateName(CameraState state) {
    switch (state) {
        case CameraState::Online: return "online";
        case CameraState::Offline: return "offline";
        case CameraState::Unconfigured: return "unconfigured";
        case CameraState::RelayUnavailable: return "relay-unavailable";
    }
    return "offline";
}

// Matches case-sensitively: "RTSP" or an empty string gives no value, which parseCameras reports
// as an error rather than assuming a default kind.
std::optional<CameraKind> parseCameraKind(std::string_view text) {
    if (text == "rtsp") return CameraKind::Rtsp;
    if (text == "onvif") return CameraKind::Onvif;
    if (text == "mjpeg") return CameraKind::Mjpeg;
    if (text == "hls") return CameraKind::Hls;
    if (text == "file") return CameraKind::File;
    return std::nullopt;
}

CameraTransport cameraTransportOf(CameraKind kind) {
    switch (kind) {
        case CameraKind::Mjpeg: return CameraTransport::Mjpeg;
        case CameraKind::Hls: return CameraTransport::Hls;
        case CameraKind::File: return CameraTransport::File;
        case CameraKind::Rtsp:
        case CameraKind::Onvif: return CameraTransport::Webrtc;
    }
    return CameraTransport::Webrtc;
}

// "cam-1" passes, while "-cam" and "Cam1" fail on their first character. The empty test has to
// come before front(), which is undefined on an empty view.
bool isValidCameraId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength || !lowerOrDigit(id.front())) return false;
    for (const char c : id.substr(1))
        if (!lowerOrDigit(c) && c != '-' && c != '_') return false;
    return true;
}

bool urlHasUserInfo(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    const auto rest = url.substr(scheme + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

// Derived from the id alone, so a camera gets the same name on each save: "door" gives
// "camera-door-password".
std::string cameraSecretName(std::string_view id) { return "camera-" + std::string(id) + "-password"; }

// Returns an empty string when the URL is acceptable, otherwise the message to show. An empty URL
// passes, so a camera can be stored without one. No message repeats the URL, so a password typed
// into it is not echoed back.
std::string checkCameraUrl(std::string_view label, std::string_view url, bool requireRtsp) {
    if (url.empty()) return {};
    if (urlHasUserInfo(url))
        return std::string(label) + " must not contain a username or password; use the credential fields";
    const auto lowered = asciiLower(url);
    if (requireRtsp) {
        if (!startsWith(lowered, "rtsp://") && !startsWith(lowered, "rtsps://"))
            return std::string(label) + " must start with rtsp:// or rtsps://";
    } else if (!startsWith(lowered, "http://") && !startsWith(lowered, "https://")) {
        return std::string(label) + " must start with http:// or https://";
    }
    return {};
}

// A missing key and a value of another type both read as an empty string. A numeric id, for
// example, is then rejected as an empty one.
std::string stringMember(const json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Cameras parsed before a bad entry stay in the result, so a filled list does not mean success. A
// null section means no cameras and is no error.
CameraParseResult parseCameras(const json& cameras) {
    CameraParseResult result;
    if (cameras.is_null()) return result;
    if (!cameras.is_array()) {
        result.error = "cameras must be an array";
        return result;
    }
    std::set<std::string> seen;
    for (const auto& element : cameras) {
        if (!element.is_object()) {
            result.error = "each camera must be an object";
            return result;
        }
        CameraConfig camera;
        camera.id = stringMember(element, "id");
        if (!isValidCameraId(camera.id)) {
            result.error = "camera id '" + camera.id + "' must be lowercase letters, digits, - or _ (max 48)";
            return result;
        }
        // Ids must be unique because saveCameras uses them to find the stored entry and to name
        // the secret.
        if (!seen.insert(camera.id).second) {
            result.error = "duplicate camera id '" + camera.id + "'";
            return result;
        }
        camera.name = stringMember(element, "name");
        if (camera.name.empty()) camera.name = camera.id;
        const auto kind = parseCameraKind(stringMember(element, "kind"));
        if (!kind) {
            result.error = "camera '" + camera.id + "': kind must be rtsp, onvif, mjpeg, hls or file";
            return result;
        }
        camera.kind = *kind;
        const std::string prefix = "camera '" + camera.id + "' ";
        camera.url = stringMember(element, "url");
        // The other kinds need http or https, so a file camera takes a web address too, not a
        // path.
        const bool rtsp = camera.kind == CameraKind::Rtsp || camera.kind == CameraKind::Onvif;
        if (auto error = checkCameraUrl(prefix + "url", camera.url, rtsp); !error.empty()) {
            result.error = std::move(error);
            return result;
        }
        camera.username = stringMember(element, "username");
        // The record holds the name of the secret, not the password. When the member yields no
        // reference, passwordSecret stays empty and the entry is still accepted.
        if (const auto it = element.find("password"); it != element.end())
            if (auto name = core::secretReferenceName(*it)) camera.passwordSecret = std::move(*name);
        if (const auto it = element.find("ptz"); it != element.end() && it->is_boolean()) camera.ptz = it->get<bool>();
        camera.onvifUrl = stringMember(element, "onvifUrl");
        if (auto error = checkCameraUrl(prefix + "onvifUrl", camera.onvifUrl, false); !error.empty()) {
            result.error = std::move(error);
            return result;
        }
        // Assigned only when not empty, so a missing token keeps the default set in the struct.
        if (auto token = stringMember(element, "profileToken"); !token.empty()) camera.profileToken = std::move(token);
        camera.snapshotUrl = stringMember(element, "snapshotUrl");
        if (auto error = checkCameraUrl(prefix + "snapshotUrl", camera.snapshotUrl, false); !error.empty()) {
            result.error = std::move(error);
            return result;
        }
        result.cameras.push_back(std::move(camera));
    }
    return result;
}

// Decides for each camera what happens to its password: a missing member or the mask keeps the
// stored one, an empty string removes it, other text replaces it. The store pointer only tells
// whether secrets can be kept; nothing is called on it.
CameraSaveResult saveCameras(const json& existing, const json& incoming, const core::ISecretStore* store) {
    CameraSaveResult result;
    auto fail = [&result](std::string text) {
        result.cameras = nullptr;
        result.error = std::move(text);
        result.secretChanges.clear();
        return result;
    };
    if (!incoming.is_array()) return fail("cameras must be an array");
    json stripped = json::array();
    // One entry per incoming element, without a value where the password member is absent. The
    // index matches parsed.cameras because parseCameras yields one record per element or reports
    // an error.
    std::vector<std::optional<std::string>> passwords;
    for (const auto& element : incoming) {
        if (!element.is_object()) return fail("each camera must be an object");
        json copy = element;
        copy.erase("password");
        stripped.push_back(std::move(copy));
        const auto it = element.find("password");
        if (it == element.end()) {
            passwords.emplace_back();
            continue;
        }
        if (!it->is_string()) return fail("password must be a string");
        const auto& text = it->get_ref<const std::string&>();
        // The mask and the empty string pass without a store, since neither brings a new password
        // to keep.
        if (!text.empty() && text != core::kCredentialMask && store == nullptr)
            return fail("the secret store is unavailable; cannot save a camera password");
        passwords.emplace_back(text);
    }
    auto parsed = parseCameras(stripped);
    if (!parsed.error.empty()) return fail(parsed.error);

    // Stored passwords by id as raw JSON, which may be a reference, plain text or null. Stored
    // entries without a string id are skipped rather than failing the save.
    std::map<std::string, json> previous;
    if (existing.is_array()) {
        for (const auto& element : existing) {
            if (!element.is_object()) continue;
            const auto id = element.find("id");
            if (id == element.end() || !id->is_string()) continue;
            const auto password = element.find("password");
            previous.emplace(id->get<std::string>(), password == element.end() ? json(nullptr) : *password);
        }
    }

    result.cameras = json::array();
    std::set<std::string> kept;
    for (std::size_t i = 0; i < parsed.cameras.size(); ++i) {
        auto& camera = parsed.cameras[i];
        kept.insert(camera.id);
        const auto before = previous.find(camera.id);
        const json prior = before == previous.end() ? json(nullptr) : before->second;
        const auto referenced = core::secretReferenceName(prior);
        const auto& sent = passwords[i];
        const std::string defaultName = cameraSecretName(camera.id);
        camera.passwordSecret.clear();
        // maskedCameraJson sends the mask out, so getting it back means the password was left as
        // it is.
        if (!sent || *sent == core::kCredentialMask) {
            if (referenced) {
                camera.passwordSecret = *referenced;
            } else if (prior.is_string() && !prior.get_ref<const std::string&>().empty() && store != nullptr) {
                // A password still stored as plain text moves to the secret store here, and the
                // section keeps only a reference to it.
                result.secretChanges.push_back({defaultName, prior.get<std::string>()});
                camera.passwordSecret = defaultName;
            }
        } else if (sent->empty()) {
            if (store != nullptr) result.secretChanges.push_back({referenced ? *referenced : defaultName, std::nullopt});
        } else {
            // Reusing the referenced name overwrites the old secret instead of leaving it behind
            // under another name.
            const std::string name = referenced ? *referenced : defaultName;
            result.secretChanges.push_back({name, *sent});
            camera.passwordSecret = name;
        }
        result.cameras.push_back(cameraToJson(camera));
    }
    if (store != nullptr) {
        // Cameras dropped from the list lose their secrets. A changed id counts as a drop and an
        // addition, so the password must be sent again with the new id.
        for (const auto& [id, member] : previous) {
            if (kept.count(id) != 0) continue;
            const auto referenced = core::secretReferenceName(member);
            result.secretChanges.push_back({referenced ? *referenced : cameraSecretName(id), std::nullopt});
        }
    }
    return result;
}

// Changes go in one at a time, so a throw from the store leaves the earlier ones applied.
void applySecretChanges(core::ISecretStore& store, const std::vector<SecretChange>& changes) {
    for (const auto& change : changes) {
        if (change.value)
            store.put(change.name, *change.value);
        else
            store.remove(change.name);
    }
}

json cameraToJson(const CameraConfig& camera) {
    json out{{"id", camera.id},
             {"name", camera.name},
             {"kind", cameraKindName(camera.kind)},
             {"url", camera.url},
             {"username", camera.username},
             {"ptz", camera.ptz},
             {"onvifUrl", camera.onvifUrl},
             {"profileToken", camera.profileToken},
             {"snapshotUrl", camera.snapshotUrl}};
    if (!camera.passwordSecret.empty()) out["password"] = core::makeSecretReference(camera.passwordSecret);
    return out;
}

// Replaces the reference as well, so the name of the secret does not show. The empty string tells
// a client that no password is set.
json maskedCameraJson(const CameraConfig& camera) {
    json out = cameraToJson(camera);
    out["password"] = camera.passwordSecret.empty() ? std::string() : std::string(core::kCredentialMask);
    return out;
}

// Built field by field rather than from cameraToJson, so URLs and the username stay out and a
// field added there does not become public by itself. An MJPEG camera reports a snapshot without a
// snapshotUrl because a frame can be cut from its stream.
json publicCameraJson(const CameraConfig& camera, CameraState state) {
    return json{{"id", camera.id},
                {"name", camera.name},
                {"kind", cameraKindName(camera.kind)},
                {"ptz", camera.ptz},
                {"playback", cameraTransportName(cameraTransportOf(camera.kind))},
                {"state", cameraStateName(state)},
                {"snapshot", !camera.snapshotUrl.empty() || camera.kind == CameraKind::Mjpeg}};
}

}  // namespace arvane::video
