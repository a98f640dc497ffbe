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

// Proof of possession of the local key: a signature over the peer's
// certificate followed by the peer's nonce (the client's ActivateSession
// signature, the server's CreateSession signature).
SignatureData signSession(const IChannelSecurity& security, const Bytes& peerCertificate, const Bytes& peerNonce);
// Checks the peer's such signature over our own certificate and nonce.
bool verifySessionSignature(const IChannelSecurity& security, const SignatureData& signature,
                            const Bytes& localCertificate, const Bytes& localNonce);

struct EncryptedSecret {
    Bytes cipherText;
    std::string algorithmUri;
};
// The password of a user-name token under `policyUri`: length, password and
// server nonce, encrypted with the server certificate's key.
std::optional<EncryptedSecret> encryptUserPassword(const std::string& policyUri, const Bytes& serverCertificate,
                                                   const std::string& password, const Bytes& serverNonce);

// The server's side of encryptUserPassword: decrypts with the channel's own
// key, checks the algorithm belongs to the channel's policy and that the
// secret ends with `serverNonce`. No value on any mismatch.
std::optional<std::string> decryptUserPassword(const IChannelSecurity& security, const std::string& algorithmUri,
                                               const Bytes& cipherText, const Bytes& serverNonce);

}  // namespace arvane::opcua
