#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "opcua/crypto/Bytes.h"
#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/KeyDerivation.h"
#include "opcua/crypto/RsaKey.h"
#include "opcua/crypto/SecurityPolicy.h"

namespace arvane::opcua::crypto {

// The symmetric keys of one direction of one security token: HMAC-SHA256
// signatures and AES-CBC with the token's fixed IV.
class SymmetricCipher final {
public:
    SymmetricCipher(const SecurityPolicy& policy, SymmetricKeys keys) : policy_(&policy), keys_(std::move(keys)) {}

    std::size_t signatureSize() const { return policy_->symmetricSignatureSize; }
    std::size_t blockSize() const { return policy_->symmetricBlockSize; }
    Bytes sign(ByteView data) const;
    bool verify(ByteView data, ByteView signature) const;
    // In place; the length must be a multiple of blockSize().
    bool encrypt(std::span<std::uint8_t> data) const;
    bool decrypt(std::span<std::uint8_t> data) const;

private:
    const SecurityPolicy* policy_;
    SymmetricKeys keys_;
};

// One secured channel's asymmetric side under a policy other than None: our
// certificate and key, the peer's certificate, and everything the open
// handshake and the session proofs do with them.
class PolicyCrypto final {
public:
    // Checks that the policy is a secured one, that both certificates parse,
    // that our key (PEM or DER) belongs to our certificate and that both keys
    // have a size the policy allows. nullptr with `error` otherwise.
    static std::unique_ptr<PolicyCrypto> create(std::string_view policyUri, ByteView localCertificateDer,
                                                ByteView localPrivateKey, ByteView remoteCertificateDer,
                                                std::string& error);

    const SecurityPolicy& policy() const { return *policy_; }
    const Certificate& localCertificate() const { return local_; }
    const Certificate& remoteCertificate() const { return remote_; }
    Bytes localThumbprint() const { return local_.thumbprintSha1(); }
    Bytes remoteThumbprint() const { return remote_.thumbprintSha1(); }

    // Our signatures are as long as our key, the peer's as long as its key.
    std::size_t localSignatureSize() const { return key_.keyBytes(); }
    std::size_t remoteSignatureSize() const { return remote_.keyBytes(); }
    // Encrypting towards the peer uses its key, decrypting ours.
    std::size_t encryptPlainBlock() const;
    std::size_t encryptCipherBlock() const { return remote_.keyBytes(); }
    std::size_t decryptPlainBlock() const;
    std::size_t decryptCipherBlock() const { return key_.keyBytes(); }

    std::optional<Bytes> sign(ByteView data) const;
    bool verify(ByteView data, ByteView signature) const;
    std::optional<Bytes> encrypt(ByteView plain) const;
    std::optional<Bytes> decrypt(ByteView cipher) const;

    Bytes createNonce() const;
    struct DirectionKeys {
        SymmetricCipher sending;
        SymmetricCipher receiving;
    };
    // The client signs with the keys from P_SHA256(serverNonce, clientNonce),
    // the server with P_SHA256(clientNonce, serverNonce).
    DirectionKeys deriveKeys(ByteView localNonce, ByteView remoteNonce, bool isClient) const;

    // Proof of possession in CreateSession/ActivateSession: a signature over the
    // peer's certificate followed by the peer's nonce; algorithm URI = policy().asymmetricSignatureUri.
    std::optional<Bytes> signSession(ByteView peerCertificate, ByteView peerNonce) const;
    // Checks the peer's proof over our certificate and our nonce.
    bool verifySessionSignature(ByteView signature, ByteView ourCertificate, ByteView ourNonce) const;

private:
    PolicyCrypto(const SecurityPolicy& policy, Certificate local, PrivateKey key, Certificate remote)
        : policy_(&policy), local_(std::move(local)), key_(std::move(key)), remote_(std::move(remote)) {}

    const SecurityPolicy* policy_;
    Certificate local_;
    PrivateKey key_;
    Certificate remote_;
};

struct EncryptedSecret {
    Bytes cipherText;
    std::string algorithmUri;
};

// A user-token secret (a password) as a server expects it under `policyUri`:
// a 4-byte little-endian length of secret + nonce, the secret, the server
// nonce, RSA-OAEP-encrypted with the server certificate's key. No value for
// None, an unknown policy or an unusable certificate.
std::optional<EncryptedSecret> encryptUserTokenSecret(std::string_view policyUri, ByteView serverCertificateDer,
                                                      ByteView secret, ByteView serverNonce);
// The server's side: the secret, when the cipher text opens with our key, the
// length field fits and the trailing nonce is ours.
std::optional<Bytes> decryptUserTokenSecret(std::string_view policyUri, const PrivateKey& serverKey, ByteView cipherText,
                                            ByteView serverNonce);

}  // namespace arvane::opcua::crypto
