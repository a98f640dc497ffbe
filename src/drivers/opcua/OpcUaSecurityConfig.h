#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/opcua/OpcUaTypes.h"

namespace arvane::drivers {

// The security settings of one OPC UA device entry.
struct OpcUaSecurityConfig {
    std::string mode = "SignAndEncrypt";
    std::string policy = "Basic256Sha256";
    std::string certPath;
    std::string keyPath;
    std::vector<std::string> trustList;
    std::string username;
    std::string password;
    bool requireExplicitTrust = false;
    bool passwordSecretMissing = false;
    // A user name and password may travel over mode None only when this is set.
    bool allowPasswordOverNone = false;

    // Only then may a server certificate be pinned on first use.
    bool trustOnFirstUse() const { return !requireExplicitTrust && trustList.empty(); }
};

// A device entry whose security settings cannot be honoured as written.
class OpcUaSettingsError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using OpcUaSecretLookup = std::function<std::optional<std::string>(std::string_view secretName)>;

// Reads the "security" object of a (merged) device entry. A string setting of
// another type throws the JSON type error; a malformed "trustList" or a
// non-boolean "requireExplicitTrust" or "allowPasswordOverNone" throws
// OpcUaSettingsError.
OpcUaSecurityConfig parseOpcUaSecurityConfig(const nlohmann::json& entry, const OpcUaSecretLookup& resolver);

bool isNoneSecurityMode(std::string_view mode);
UaSecurityMode messageSecurityModeOf(std::string_view mode);
// The policy URI of a policy name ("Basic256Sha256", ...); nothing for a name
// this connection does not offer.
std::optional<std::string> securityPolicyUriOf(std::string_view policy);

}  // namespace arvane::drivers
