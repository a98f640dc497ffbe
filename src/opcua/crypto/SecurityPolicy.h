#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace arvane::opcua::crypto {

enum class PolicyId { None, Basic256Sha256, Aes128Sha256RsaOaep, Aes256Sha256RsaPss };

enum class AsymmetricSignatureAlgorithm { None, RsaPkcs15Sha256, RsaPssSha256 };

enum class AsymmetricEncryptionAlgorithm { None, RsaOaepSha1, RsaOaepSha256 };

// What one security policy fixes for a secure channel. Lengths are in bytes
// unless the name says bits; every length is 0 for None, except the block size
// (1, so padding arithmetic needs no special case).
struct SecurityPolicy {
    PolicyId id;
    std::string_view name;
    std::string_view uri;
    AsymmetricSignatureAlgorithm asymmetricSignature;
    std::string_view asymmetricSignatureUri;
    AsymmetricEncryptionAlgorithm asymmetricEncryption;
    std::string_view asymmetricEncryptionUri;
    std::string_view symmetricSignatureUri;
    std::string_view symmetricEncryptionUri;
    std::string_view certificateSignatureUri;
    std::size_t symmetricSignatureKeyLength;
    std::size_t symmetricEncryptionKeyLength;
    std::size_t symmetricBlockSize;
    std::size_t symmetricSignatureSize;
    std::size_t secureChannelNonceLength;
    std::size_t minAsymmetricKeyBits;
    std::size_t maxAsymmetricKeyBits;

    bool isNone() const { return id == PolicyId::None; }
    // Whether an RSA key of this size may be used with the policy.
    bool acceptsKeyBits(std::size_t bits) const {
        return isNone() || (bits >= minAsymmetricKeyBits && bits <= maxAsymmetricKeyBits);
    }
};

const SecurityPolicy& securityPolicy(PolicyId id);
// By exact policy URI or by short name ("Basic256Sha256"); nullptr for anything else.
const SecurityPolicy* findSecurityPolicy(std::string_view uriOrName);
std::span<const SecurityPolicy> allSecurityPolicies();

// RSA block arithmetic; keyBytes is the modulus size (256 for RSA-2048).
// OAEP with SHA-1 leaves k-42 bytes per block, with SHA-256 k-66; 0 for None.
std::size_t asymmetricPlainTextBlockSize(AsymmetricEncryptionAlgorithm algorithm, std::size_t keyBytes);
inline std::size_t asymmetricCipherTextBlockSize(std::size_t keyBytes) { return keyBytes; }
inline std::size_t asymmetricSignatureSize(std::size_t keyBytes) { return keyBytes; }
// Bytes of cipher text that `plainLength` bytes become; 0 when the algorithm is None
// or the key is too small to carry any plain text.
std::size_t asymmetricEncryptedSize(AsymmetricEncryptionAlgorithm algorithm, std::size_t keyBytes,
                                    std::size_t plainLength);

}  // namespace arvane::opcua::crypto
