/*
 * Reads the "security" object of a device entry into an OpcUaSecurityConfig and translates its
 * mode and policy names into protocol values. Parsing starts from the struct's defaults and
 * overwrites only the keys present. Mode and policy are stored as written, without validation; the
 * three functions at the end interpret them later.
 */
#include "drivers/opcua/OpcUaSecurityConfig.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "core/config/SecretReference.h"

namespace arvane::drivers {

namespace {

// An absent key keeps the field's default. A key that is present but null is not absent: the
// conversion throws.
void readString(const nlohmann::json& security, const char* key, std::string& field) {
    const auto it = security.find(key);
    if (it != security.end()) field = it->get<std::string>();
}

void readBool(const nlohmann::json& security, const char* key, bool& field) {
    const auto it = security.find(key);
    if (it == security.end()) return;
    // The explicit check makes the error name the offending key.
    if (!it->is_boolean())
        throw OpcUaSettingsError(std::string("security.") + key + " must be a boolean");
    field = it->get<bool>();
}

}  // namespace

OpcUaSecurityConfig parseOpcUaSecurityConfig(const nlohmann::json& entry, const OpcUaSecretLookup& resolver) {
    OpcUaSecurityConfig config;
    if (!entry.is_object()) return config;
    const auto sec = entry.find("security");
    // An entry without a security object yields the defaults, hence mode SignAndEncrypt with
    // Basic256Sha256.
    if (sec == entry.end() || !sec->is_object()) return config;
    const auto& security = *sec;
    readString(security, "mode", config.mode);
    readString(security, "policy", config.policy);
    readString(security, "certPath", config.certPath);
    readString(security, "keyPath", config.keyPath);
    readString(security, "username", config.username);

    const auto pw = security.find("password");
    const nlohmann::json field = pw == security.end() ? nlohmann::json() : *pw;
    core::SecretResolver lookup;
    // The wrapper refers to the caller's resolver, so it must not be kept beyond this call.
    if (resolver) lookup = [&resolver](std::string_view name) { return resolver(name); };
    const auto resolved = core::resolveSecretRef(field, lookup, "deviceConnections[].security.password");
    if (!resolved.warning.empty()) spdlog::warn("[DeviceConnection] {}", resolved.warning);
    config.password = resolved.value;
    // Set only when the password is a reference that raised a warning, so a caller can tell an
    // unresolved secret from a password that was never configured.
    config.passwordSecretMissing = resolved.isReference && !resolved.warning.empty();
    if (field.is_string() && !field.get<std::string>().empty())
        spdlog::warn("[DeviceConnection] security.password of an OPC UA device is stored in clear in the project "
                     "file — store it as a secret instead.");

    // An empty array has the same effect as no list: trustList stays empty, and trustOnFirstUse
    // then depends on requireExplicitTrust alone.
    if (const auto list = security.find("trustList"); list != security.end()) {
        if (!list->is_array()) throw OpcUaSettingsError("security.trustList must be an array of file paths");
        for (const auto& item : *list) {
            if (!item.is_string()) throw OpcUaSettingsError("security.trustList must hold file paths only");
            config.trustList.push_back(item.get<std::string>());
        }
    }
    readBool(security, "requireExplicitTrust", config.requireExplicitTrust);
    readBool(security, "allowPasswordOverNone", config.allowPasswordOverNone);
    return config;
}

bool isNoneSecurityMode(std::string_view mode) {
    return mode.size() == 4 && core::equalsIgnoreCase(mode, "none");
}

// Any unrecognised text, an empty string included, falls through to the strictest mode: "SIGN"
// gives Sign, but "sign " has five characters and gives SignAndEncrypt.
UaSecurityMode messageSecurityModeOf(std::string_view mode) {
    if (isNoneSecurityMode(mode)) return UaSecurityMode::None;
    if (mode.size() == 4 && core::equalsIgnoreCase(mode, "sign")) return UaSecurityMode::Sign;
    return UaSecurityMode::SignAndEncrypt;
}

// The match is exact and case-sensitive, so "basic256sha256" yields nothing, and so does "None".
std::optional<std::string> securityPolicyUriOf(std::string_view policy) {
    for (const char* name : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
        if (policy == name) return std::string("http://opcfoundation.org/UA/SecurityPolicy#") + name;
    return std::nullopt;
}

}  // namespace arvane::drivers
