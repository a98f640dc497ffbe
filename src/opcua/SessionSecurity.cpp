#include "opcua/SessionSecurity.h"

#include "opcua/Client.h"

namespace arvane::opcua {

int policyRank(const std::string& policyUri) { return policyUri == policy_uri::None ? 0 : -1; }

bool isTrusted(const Bytes& certificate, const std::vector<Bytes>& trusted) {
    if (certificate.empty()) return false;
    for (const auto& t : trusted)
        if (t == certificate) return true;
    return false;
}

std::unique_ptr<IChannelSecurity> makeChannelSecurity(const std::string& policyUri, MessageSecurityMode mode,
                                                      const Bytes&, const Bytes&, const Bytes&, std::string& error) {
    if (policyUri == policy_uri::None && mode == MessageSecurityMode::None) return makeNoneSecurity();
    error = "security policy not available in this build";
    return nullptr;
}

SignatureData signSession(const IChannelSecurity&, const Bytes&, const Bytes&) { return {}; }

bool verifySessionSignature(const IChannelSecurity& security, const SignatureData&, const Bytes&, const Bytes&) {
    return security.isNone();
}

std::optional<EncryptedSecret> encryptUserPassword(const std::string&, const Bytes&, const std::string&, const Bytes&) {
    return std::nullopt;
}

}  // namespace arvane::opcua
