#pragma once

// What the secure channel needs of a security policy. The channel frames,
// pads and orders; the policy signs, verifies, encrypts and decrypts. The
// None policy does nothing; the signing and encrypting policies come from
// the crypto library through an adapter, so this layer never sees OpenSSL.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "opcua/Services.h"
#include "opcua/Types.h"

namespace arvane::opcua {

// The keys of one security token, one direction pair.
class ISymmetricKeys {
public:
    virtual ~ISymmetricKeys() = default;
    virtual std::size_t signatureSize() const = 0;
    virtual std::size_t blockSize() const = 0;  // encryption block, 1 when not encrypting
    virtual Bytes sign(std::span<const std::uint8_t> data) const = 0;
    virtual bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const = 0;
    // In place; the length is a multiple of blockSize().
    virtual bool encrypt(std::span<std::uint8_t> data) const = 0;
    virtual bool decrypt(std::span<std::uint8_t> data) const = 0;
};

class IChannelSecurity {
public:
    virtual ~IChannelSecurity() = default;
    virtual const std::string& policyUri() const = 0;
    virtual MessageSecurityMode mode() const = 0;
    bool signs() const { return mode() == MessageSecurityMode::Sign || mode() == MessageSecurityMode::SignAndEncrypt; }
    bool encrypts() const { return mode() == MessageSecurityMode::SignAndEncrypt; }

    // Asymmetric part, used by OpenSecureChannel. OPN chunks are always
    // signed and encrypted when the policy is not None, whatever the mode.
    virtual bool isNone() const = 0;
    virtual const Bytes& localCertificate() const = 0;
    virtual Bytes remoteCertificateThumbprint() const = 0;
    virtual Bytes localCertificateThumbprint() const = 0;
    virtual std::size_t asymmetricSignatureSize() const = 0;        // our signatures
    virtual std::size_t asymmetricRemoteSignatureSize() const = 0;  // the peer's
    virtual std::size_t asymmetricEncryptPlainBlock() const = 0;    // towards the peer's key
    virtual std::size_t asymmetricEncryptCipherBlock() const = 0;
    virtual std::size_t asymmetricDecryptCipherBlock() const = 0;   // with our key
    virtual std::size_t asymmetricDecryptPlainBlock() const = 0;
    virtual std::string asymmetricSignatureUri() const = 0;
    virtual Bytes asymmetricSign(std::span<const std::uint8_t> data) const = 0;
    virtual bool asymmetricVerify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) const = 0;
    virtual std::optional<Bytes> asymmetricEncrypt(std::span<const std::uint8_t> plain) const = 0;
    virtual std::optional<Bytes> asymmetricDecrypt(std::span<const std::uint8_t> cipher) const = 0;

    virtual Bytes createNonce() const = 0;  // empty for None
    virtual std::size_t nonceLength() const = 0;
    // Keys for sending and for receiving, from the two nonces. `isClient`
    // picks which derivation signs which direction.
    struct KeyPair {
        std::unique_ptr<ISymmetricKeys> sending;
        std::unique_ptr<ISymmetricKeys> receiving;
    };
    virtual KeyPair deriveKeys(const Bytes& localNonce, const Bytes& remoteNonce, bool isClient) const = 0;
};

// Security policy None: no signatures, no encryption, no nonces.
std::unique_ptr<IChannelSecurity> makeNoneSecurity();

}  // namespace arvane::opcua
