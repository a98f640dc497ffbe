/*
 * Holds the server's settings as a plain value that can be copied and compared. The defaults are
 * closed ones: disabled, signed and encrypted, no anonymous sessions. They do not pass validate as
 * they stand, because no credential variables are named.
 */
#pragma once

// Settings of the built-in OPC UA server: the "opcuaServer" section of the
// project file, its parser (every problem reported with its path), writer
// and start check.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::opcua_server {

enum class SecurityMode { None = 0, Sign = 1, SignAndEncrypt = 2 };

std::string securityModeName(SecurityMode mode);
std::optional<SecurityMode> securityModeFromName(std::string_view name);

struct OpcUaServerConfigError {
    std::string path;
    std::string message;
    friend bool operator==(const OpcUaServerConfigError&, const OpcUaServerConfigError&) = default;
};

struct OpcUaServerConfig;

// Declared ahead because parse, inside the configuration struct, returns this type by value. The
// full definition has to come after that struct, since it contains one.
struct OpcUaServerConfigParseResult;

struct OpcUaServerConfig {
    bool enabled = false;
    std::uint16_t port = 4840;
    std::string bindAddress = "0.0.0.0";
    SecurityMode securityMode = SecurityMode::SignAndEncrypt;
    std::string certPath;
    std::string keyPath;
    std::vector<std::string> trustList;
    bool allowAnonymous = false;
    std::string authUsernameEnvVar;
    std::string authPasswordEnvVar;
    std::string applicationUri = "urn:arvane:kordo:opcua-server";
    std::string applicationName = "Arvane Kordo OPC-UA Server";

    static OpcUaServerConfigParseResult parse(const nlohmann::json& section);
    nlohmann::json toJson() const;
    bool validate(std::vector<std::string>* problems = nullptr) const;
    friend bool operator==(const OpcUaServerConfig&, const OpcUaServerConfig&) = default;
};

// The configuration is filled in even when errors is not empty, with defaults in the faulty
// fields, so callers must look at errors before relying on it.
struct OpcUaServerConfigParseResult {
    OpcUaServerConfig config;
    std::vector<OpcUaServerConfigError> errors;
};

}  // namespace arvane::opcua_server
