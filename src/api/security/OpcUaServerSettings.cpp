/*
 * Reads, judges and writes the opcuaServer section of the configuration. parse lays the given
 * values over the struct's defaults and gathers type and range problems instead of stopping at the
 * first. validate then looks at how the settings combine, which parse does not do, so a caller
 * needs both before relying on a section. toJson writes the same keys and mode names that parse
 * accepts.
 */
#include "api/security/OpcUaServerSettings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace arvane::api {

using nlohmann::json;

// The default branch also catches a value outside the enum, which is then named as the strictest
// mode.
std::string securityModeName(OpcUaSecurityMode mode) {
    switch (mode) {
        case OpcUaSecurityMode::None: return "None";
        case OpcUaSecurityMode::Sign: return "Sign";
        default: return "SignAndEncrypt";
    }
}

// A rejected value leaves its field at the default while the loop goes on, so the returned
// settings are only meaningful together with an empty problems list.
OpcUaServerSettings::Parsed OpcUaServerSettings::parse(const json& section) {
    Parsed out;
    if (section.is_null()) return out;
    if (!section.is_object()) {
        out.problems.push_back({"opcuaServer", "must be an object"});
        return out;
    }
    auto& s = out.settings;
    const auto problem = [&](const std::string& key, const char* message) {
        out.problems.push_back({"opcuaServer." + key, message});
    };
    for (const auto& [key, value] : section.items()) {
        if (key == "enabled" || key == "allowAnonymous") {
            if (!value.is_boolean()) {
                problem(key, "must be true or false");
                continue;
            }
            (key == "enabled" ? s.enabled : s.allowAnonymous) = value.get<bool>();
        } else if (key == "port") {
            // A fraction such as 4840.0 or a quoted "4840" is refused as not whole. The range is
            // tested on 64 bits before narrowing: 70000 is caught here instead of wrapping, and
            // 18446744073709551615 reads as -1, which is below 1.
            if (!value.is_number_integer()) {
                problem(key, "must be a whole number");
            } else if (value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 65535) {
                problem(key, "must be between 1 and 65535");
            } else {
                s.port = static_cast<std::int32_t>(value.get<std::int64_t>());
            }
        } else if (key == "securityMode") {
            // A value of another type becomes empty text, matches no mode and gets the same
            // message as a misspelt one. The match is case-sensitive.
            const std::string text = value.is_string() ? value.get<std::string>() : std::string();
            if (text == "None") s.securityMode = OpcUaSecurityMode::None;
            else if (text == "Sign") s.securityMode = OpcUaSecurityMode::Sign;
            else if (text == "SignAndEncrypt") s.securityMode = OpcUaSecurityMode::SignAndEncrypt;
            else problem(key, "must be one of: None, Sign, SignAndEncrypt");
        } else if (key == "trustList") {
            // An empty array passes, because all_of holds for no elements, and gives an empty
            // list.
            const bool strings = value.is_array() && std::all_of(value.begin(), value.end(),
                                                                 [](const json& e) { return e.is_string(); });
            if (!strings) problem(key, "must be an array of strings");
            else s.trustList = value.get<std::vector<std::string>>();
        } else {
            // The plain text settings share one type check through this pointer.
            std::string* target = nullptr;
            if (key == "bindAddress") target = &s.bindAddress;
            else if (key == "certPath") target = &s.certPath;
            else if (key == "keyPath") target = &s.keyPath;
            else if (key == "authUsernameEnvVar") target = &s.authUsernameEnvVar;
            else if (key == "authPasswordEnvVar") target = &s.authPasswordEnvVar;
            else if (key == "applicationUri") target = &s.applicationUri;
            else if (key == "applicationName") target = &s.applicationName;
            if (target == nullptr) continue;  // not a setting this reader judges
            if (!value.is_string()) problem(key, "must be a string");
            else *target = value.get<std::string>();
        }
    }
    return out;
}

// Only a server that requires a login is judged; with anonymous access allowed nothing is checked.
// The defaults fail with two problems, since both variable names are empty while the mode is
// SignAndEncrypt. It tests that the names are configured, not that the environment variables
// exist.
bool OpcUaServerSettings::validate(const OpcUaServerSettings& settings, std::vector<std::string>& problems) {
    if (settings.allowAnonymous) return true;
    // The list may already hold the caller's entries, so the result depends only on what is added
    // here.
    const auto before = problems.size();
    if (settings.authUsernameEnvVar.empty())
        problems.emplace_back("allowAnonymous is false but authUsernameEnvVar is not configured");
    if (settings.authPasswordEnvVar.empty())
        problems.emplace_back("allowAnonymous is false but authPasswordEnvVar is not configured");
    if (settings.securityMode == OpcUaSecurityMode::None)
        problems.emplace_back(
            "allowAnonymous is false with securityMode 'None': a client will not send a password over an unencrypted "
            "channel; use Sign or SignAndEncrypt");
    return problems.size() == before;
}

// The login appears as the names of environment variables, never as their values.
json OpcUaServerSettings::toJson(const OpcUaServerSettings& s) {
    return json{{"enabled", s.enabled},
                {"port", s.port},
                {"bindAddress", s.bindAddress},
                {"securityMode", securityModeName(s.securityMode)},
                {"certPath", s.certPath},
                {"keyPath", s.keyPath},
                {"trustList", s.trustList},
                {"allowAnonymous", s.allowAnonymous},
                {"authUsernameEnvVar", s.authUsernameEnvVar},
                {"authPasswordEnvVar", s.authPasswordEnvVar},
                {"applicationUri", s.applicationUri},
                {"applicationName", s.applicationName}};
}

}  // namespace arvane::api
