/*
 * Checks a client's change to the connection defaults, merges it into the settings document and
 * reads the result back for display. A validate function returns an error text, or an empty string
 * for an acceptable request. The matching write function relies on that and uses the parsed
 * numbers untested, so it must be given a request that has passed. Reading and writing agree on
 * the inheritedByConnections flag: a section without it is shown as unset, and the next write
 * discards its contents.
 */
#include "settings/ConnectionDefaultsRules.h"

#include <cmath>
#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/JsonMember.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

// Both maxima fit in 32 bits, which the cast in applyWholeNumberSetting depends on; a maximum
// above 2147483647 could be stored as a different number.
constexpr std::int64_t kMaxDeviceMs = 3600000;
constexpr std::int64_t kMaxOpcUaMs = 86400000;

// A float without a fraction is accepted, so 5000 and 5000.0 both give 5000, while 1.5, text and
// booleans give nothing.
std::optional<std::int64_t> integral(const json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above INT64_MAX would not survive the signed conversion below, so it
        // is refused here.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The 9e18 bound stays below INT64_MAX (about 9.22e18), because casting a double outside
        // the integer's range is undefined behaviour.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::string checkWholeNumberSetting(const json& request, const char* key, std::int64_t maximum) {
    const auto it = request.find(key);
    if (it == request.end() || it->is_null()) return {};
    const auto n = integral(*it);
    if (n && *n >= 1 && *n <= maximum) return {};
    return std::string(key) + " must be a whole number from 1 to " + std::to_string(maximum);
}

// A missing key keeps the stored value, null removes it and a number replaces it, which is why
// checkWholeNumberSetting lets null through.
void applyWholeNumberSetting(json& section, const json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end()) return;
    if (it->is_null()) {
        section.erase(key);
        return;
    }
    // Dereferencing an empty optional is undefined, so the same request must have passed
    // checkWholeNumberSetting first.
    section[key] = static_cast<std::int32_t>(*integral(*it));
}

// The stored section when devices inherit it, an empty object otherwise.
json inherited(const json& document, const char* key) {
    if (!document.is_object()) return json::object();
    const auto it = document.find(key);
    if (it == document.end() || !it->is_object()) return json::object();
    return it->value("inheritedByConnections", false) ? *it : json::object();
}

// Null tells the client that no value is set. A stored 5000.0 would also read as null, but
// applyWholeNumberSetting stores integers.
json integerOrNull(const json& section, const char* key) {
    const auto it = section.find(key);
    return it != section.end() && it->is_number_integer() ? *it : json();
}

json& freshSection(json& document, const char* key) {
    json& section = document[key];
    // The is_object test has to come first: value() throws on anything but an object, and
    // document[key] has just created a null member if the key was missing.
    const bool keep = section.is_object() && section.value("inheritedByConnections", false);
    if (!keep) section = json::object();
    section["inheritedByConnections"] = true;
    return section;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed)
        if (value == a) return true;
    return false;
}

}  // namespace

std::string validateDeviceSettings(const json& request) {
    if (request.contains("maxRetries"))
        return "'maxRetries' is not a setting: a device whose connection drops keeps retrying every reconnect delay "
               "until it comes back, so there is no retry limit to set.";
    if (request.contains("defaultPollingIntervalMs"))
        return "'defaultPollingIntervalMs' is not a setting: every device is scanned at the rate of its scan class "
               "(tag group), so there is no device-wide polling interval to set.";
    if (auto e = checkWholeNumberSetting(request, "reconnectDelayMs", kMaxDeviceMs); !e.empty()) return e;
    return checkWholeNumberSetting(request, "connectionTimeoutMs", kMaxDeviceMs);
}

std::string validateOpcUaSettings(const json& request) {
    if (auto e = checkWholeNumberSetting(request, "sessionTimeoutMs", kMaxOpcUaMs); !e.empty()) return e;
    if (auto e = checkWholeNumberSetting(request, "publishingIntervalMs", kMaxOpcUaMs); !e.empty()) return e;
    if (request.contains("securityMode") &&
        !oneOf(core::memberText(request, "securityMode"), {"None", "Sign", "SignAndEncrypt"}))
        return "securityMode must be None, Sign or SignAndEncrypt";
    if (request.contains("securityPolicy") &&
        !oneOf(core::memberText(request, "securityPolicy"), {"None", "Basic128Rsa15", "Basic256", "Basic256Sha256"}))
        return "securityPolicy must be None, Basic128Rsa15, Basic256 or Basic256Sha256";
    if (request.contains("certificatePath") && request.contains("privateKeyPath") &&
        core::memberText(request, "certificatePath").empty() != core::memberText(request, "privateKeyPath").empty())
        return "certificatePath and privateKeyPath must be set together (or both left empty to use the generated "
               "certificate)";
    return {};
}

json readDeviceSettings(const json& document) {
    const json section = inherited(document, "deviceSettings");
    return json{{"connectionTimeoutMs", integerOrNull(section, "connectionTimeoutMs")},
                {"reconnectDelayMs", integerOrNull(section, "reconnectDelayMs")},
                {"restartRequired", false}};
}

// For a section that is not inherited the fallbacks apply, so policy and mode show as
// Basic256Sha256 and SignAndEncrypt whatever the document holds.
json readOpcUaSettings(const json& document) {
    const json section = inherited(document, "opcua");
    return json{{"defaultEndpoint", section.value("defaultEndpoint", std::string())},
                {"securityPolicy", section.value("securityPolicy", std::string("Basic256Sha256"))},
                {"securityMode", section.value("securityMode", std::string("SignAndEncrypt"))},
                {"certificatePath", section.value("certificatePath", std::string())},
                {"privateKeyPath", section.value("privateKeyPath", std::string())},
                {"sessionTimeoutMs", integerOrNull(section, "sessionTimeoutMs")},
                {"publishingIntervalMs", integerOrNull(section, "publishingIntervalMs")},
                {"restartRequired", false}};
}

void writeDeviceSettings(json& document, const json& request) {
    json& section = freshSection(document, "deviceSettings");
    applyWholeNumberSetting(section, request, "reconnectDelayMs");
    applyWholeNumberSetting(section, request, "connectionTimeoutMs");
    // A kept section may still hold these two keys, which validateDeviceSettings refuses in
    // requests, so each write drops them.
    section.erase("maxRetries");
    section.erase("defaultPollingIntervalMs");
}

void writeOpcUaSettings(json& document, const json& request) {
    json& section = freshSection(document, "opcua");
    // Text keys absent from the request keep their stored value, so a partial change leaves the
    // others alone.
    for (const char* key : {"defaultEndpoint", "securityPolicy", "securityMode", "certificatePath", "privateKeyPath"})
        if (request.contains(key)) section[key] = core::memberText(request, key);
    applyWholeNumberSetting(section, request, "sessionTimeoutMs");
    applyWholeNumberSetting(section, request, "publishingIntervalMs");
}

}  // namespace arvane::settings
