/*
 * Converts the server's settings between JSON and a struct, and checks whether they allow a start.
 * Parsing does not stop at the first problem: each faulty field adds an error and keeps its
 * default, so one pass reports errors across the whole section. Parsing judges fields one at a
 * time, while validate judges how the sign-in and security settings fit together, and the engine
 * calls it before opening anything.
 */
#include "opcua_server/OpcUaServerConfig.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace arvane::opcua_server {

namespace {

// Must list each key that parse reads and toJson writes; a key missing here would be reported as
// unknown even though it is handled. The array's size changes along with it.
constexpr std::array<std::string_view, 12> kKeys = {
    "enabled",        "port",          "bindAddress",        "securityMode",       "certPath",       "keyPath",
    "trustList",      "allowAnonymous", "authUsernameEnvVar", "authPasswordEnvVar", "applicationUri", "applicationName"};

}  // namespace

std::string securityModeName(SecurityMode mode) {
    switch (mode) {
        case SecurityMode::None: return "None";
        case SecurityMode::Sign: return "Sign";
        default: return "SignAndEncrypt";
    }
}

// Matches exactly, including case: "sign" gives no value, which parse turns into an error.
std::optional<SecurityMode> securityModeFromName(std::string_view name) {
    if (name == "None") return SecurityMode::None;
    if (name == "Sign") return SecurityMode::Sign;
    if (name == "SignAndEncrypt") return SecurityMode::SignAndEncrypt;
    return std::nullopt;
}

OpcUaServerConfigParseResult OpcUaServerConfig::parse(const nlohmann::json& section) {
    OpcUaServerConfigParseResult result;
    auto& cfg = result.config;
    auto& errors = result.errors;
    // A project without the section is no error and yields the defaults, which leave the server
    // disabled.
    if (section.is_null()) return result;
    if (!section.is_object()) {
        errors.push_back({"opcuaServer", "must be an object"});
        return result;
    }
    std::vector<std::string> unknown;
    for (const auto& [key, value] : section.items())
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) unknown.push_back(key);
    // Gives the unknown-field errors a fixed order, whatever order the object is walked in.
    std::sort(unknown.begin(), unknown.end());
    for (const auto& key : unknown) errors.push_back({"opcuaServer." + key, "unknown field"});

    auto path = [](std::string_view key) { return "opcuaServer." + std::string(key); };
    // This helper and the next leave the default alone when the key is absent, and do the same but
    // add an error when the type is wrong.
    auto boolean = [&](const char* key, bool& out) {
        const auto it = section.find(key);
        if (it == section.end()) return;
        if (it->is_boolean()) out = it->get<bool>();
        else errors.push_back({path(key), "must be a boolean"});
    };
    auto text = [&](const char* key, std::string& out) {
        const auto it = section.find(key);
        if (it == section.end()) return;
        if (it->is_string()) out = it->get<std::string>();
        else errors.push_back({path(key), "must be a string"});
    };
    boolean("enabled", cfg.enabled);
    if (const auto it = section.find("port"); it != section.end()) {
        if (!it->is_number_integer()) {
            errors.push_back({path("port"), "must be a whole number"});
        } else {
            // Signed and unsigned numbers are compared in their own type, since a huge unsigned
            // value read as signed could come out negative. So 4840 passes, while 0, -1 and 65536
            // are refused, and the narrowing cast below only ever sees a value that fits 16 bits.
            const bool inRange = it->is_number_unsigned() ? it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= 65535
                                                          : it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 65535;
            if (inRange) cfg.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
            else errors.push_back({path("port"), "must be between 1 and 65535"});
        }
    }
    text("bindAddress", cfg.bindAddress);
    if (const auto it = section.find("securityMode"); it != section.end()) {
        if (!it->is_string()) errors.push_back({path("securityMode"), "must be a string"});
        else if (auto mode = securityModeFromName(it->get<std::string>())) cfg.securityMode = *mode;
        else errors.push_back({path("securityMode"), "must be one of: None, Sign, SignAndEncrypt"});
    }
    text("certPath", cfg.certPath);
    text("keyPath", cfg.keyPath);
    if (const auto it = section.find("trustList"); it != section.end()) {
        if (!it->is_array()) {
            errors.push_back({path("trustList"), "must be an array of strings"});
        } else {
            // Collected aside so the list is taken whole or not at all. For ["a.der", 5, 6] the
            // error names trustList[1], the loop stops there, and cfg.trustList keeps its default.
            std::vector<std::string> list;
            bool ok = true;
            for (std::size_t i = 0; i < it->size(); ++i) {
                if (!(*it)[i].is_string()) {
                    errors.push_back({path("trustList") + "[" + std::to_string(i) + "]", "must be a string"});
                    ok = false;
                    break;
                }
                list.push_back((*it)[i].get<std::string>());
            }
            if (ok) cfg.trustList = std::move(list);
        }
    }
    boolean("allowAnonymous", cfg.allowAnonymous);
    text("authUsernameEnvVar", cfg.authUsernameEnvVar);
    text("authPasswordEnvVar", cfg.authPasswordEnvVar);
    text("applicationUri", cfg.applicationUri);
    text("applicationName", cfg.applicationName);
    return result;
}

// Writes every field, defaults included, under the names and types parse accepts, so parsing the
// result gives an equal configuration without errors. The settings hold the names of the
// credential variables, so no password is written.
nlohmann::json OpcUaServerConfig::toJson() const {
    return nlohmann::json{{"enabled", enabled},
                          {"port", static_cast<std::uint64_t>(port)},
                          {"bindAddress", bindAddress},
                          {"securityMode", securityModeName(securityMode)},
                          {"certPath", certPath},
                          {"keyPath", keyPath},
                          {"trustList", trustList},
                          {"allowAnonymous", allowAnonymous},
                          {"authUsernameEnvVar", authUsernameEnvVar},
                          {"authPasswordEnvVar", authPasswordEnvVar},
                          {"applicationUri", applicationUri},
                          {"applicationName", applicationName}};
}

// Problems are appended to the caller's list, which is not cleared first; a null pointer just asks
// for the yes or no. With anonymous access allowed no further check applies, as a missing service
// account then keeps nobody out.
bool OpcUaServerConfig::validate(std::vector<std::string>* problems) const {
    if (allowAnonymous) return true;
    std::vector<std::string> found;
    if (authUsernameEnvVar.empty()) found.push_back("allowAnonymous is false but authUsernameEnvVar is not configured");
    if (authPasswordEnvVar.empty()) found.push_back("allowAnonymous is false but authPasswordEnvVar is not configured");
    if (securityMode == SecurityMode::None)
        found.push_back(
            "allowAnonymous is false with securityMode 'None': a client will not send a password over an unencrypted "
            "channel, so no client could connect. Set securityMode to 'Sign' or 'SignAndEncrypt' (with "
            "certPath/keyPath), or set allowAnonymous to true if this endpoint is genuinely meant to be open");
    if (problems) problems->insert(problems->end(), found.begin(), found.end());
    return found.empty();
}

}  // namespace arvane::opcua_server
