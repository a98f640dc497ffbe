#pragma once
// The "opcuaServer" section as the security profile reads and rewrites it,
// and the seam to the running OPC UA server, which the bootstrap connects to
// the gateway's engine.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::api {

enum class OpcUaSecurityMode : std::int32_t { None = 0, Sign = 1, SignAndEncrypt = 2 };

std::string securityModeName(OpcUaSecurityMode mode);

struct OpcUaSettingsProblem {
    std::string field;  // "opcuaServer.securityMode"
    std::string message;
};

struct OpcUaServerSettings {
    bool enabled = false;
    std::int32_t port = 4840;
    std::string bindAddress = "0.0.0.0";
    OpcUaSecurityMode securityMode = OpcUaSecurityMode::SignAndEncrypt;
    std::string certPath;
    std::string keyPath;
    std::vector<std::string> trustList;  // certificate files, one path each
    bool allowAnonymous = false;
    std::string authUsernameEnvVar;
    std::string authPasswordEnvVar;
    std::string applicationUri;
    std::string applicationName;

    struct Parsed;
    // The settings over the defaults and every problem found; an empty object
    // (or a missing section) parses cleanly.
    static Parsed parse(const nlohmann::json& section);
    // True when a server could start with a login required; the reasons otherwise.
    static bool validate(const OpcUaServerSettings& settings, std::vector<std::string>& problems);
    static nlohmann::json toJson(const OpcUaServerSettings& settings);
};

struct OpcUaServerSettings::Parsed {
    OpcUaServerSettings settings;
    std::vector<OpcUaSettingsProblem> problems;
};

// A running OPC UA server as the security profile restarts it.
class IOpcUaServerControl {
public:
    virtual ~IOpcUaServerControl() = default;
    virtual void stop() = 0;
    // True when the listener is up with these settings; may throw.
    virtual bool start(const OpcUaServerSettings& settings) = 0;
};

}  // namespace arvane::api
