#pragma once

// The security work of connecting that is not framing: choosing and
// trusting the server's endpoint, building the channel security of a
// policy, signing and checking session signatures, and encrypting the
// password of a user-name token. Backed by the crypto library.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opcua/ChannelSecurity.h"
#include "opcua/Services.h"

namespace arvane::opcua {

// Higher is stronger; -1 for a policy this build cannot speak.
int policyRank(const std::string& policyUri);

// True when `certificate` (DER) is one of `trusted`; an empty list trusts
// nothing.
bool isTrusted(const Bytes& certificate, const std::vector<Bytes>& trusted);

// Channel security for a policy and mode; nullptr with `error` when the
// policy is unknown or the certificates or key do not fit it.
std::unique_ptr<IChannelSecurity> makeChannelSecurity(const std::string& policyUri, MessageSecurityMode mode,
                                                      const Bytes& localCertificate, const Bytes& localPrivateKey,
                                                      const Bytes& remoteCertificate, std::string& error);

// The client's proof of possession for ActivateSession: signature over the
// server certificate followed by the server nonce.
SignatureData signSession(const IChannelSecurity& security, const Bytes& serverCertificate, const Bytes& serverNonce);
// Checks the server's CreateSession signature over our certificate and nonce.
bool verifySessionSignature(const IChannelSecurity& security, const SignatureData& signature,
                            const Bytes& clientCertificate, const Bytes& clientNonce);

struct EncryptedSecret {
    Bytes cipherText;
    std::string algorithmUri;
};
// The password of a user-name token under `policyUri`: length, password and
// server nonce, encrypted with the server certificate's key.
std::optional<EncryptedSecret> encryptUserPassword(const std::string& policyUri, const Bytes& serverCertificate,
                                                   const std::string& password, const Bytes& serverNonce);

}  // namespace arvane::opcua
