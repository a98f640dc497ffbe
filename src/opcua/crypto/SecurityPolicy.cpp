/*
 * Keeps the fixed table of four OPC UA security policies, the lookups over it, and the block
 * arithmetic for RSA encryption. The lookups hand out a reference, a pointer or a span into one
 * constexpr array, so their results stay valid for the whole run and nothing is allocated. The
 * size functions depend only on an algorithm and a modulus size, and answer 0 when that pair
 * cannot carry data.
 */
#include "opcua/crypto/SecurityPolicy.h"

#include <array>

namespace arvane::opcua::crypto {
namespace {

constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
constexpr std::string_view kHmacSha256 = "http://www.w3.org/2000/09/xmldsig#hmac-sha256";
constexpr std::string_view kAes128Cbc = "http://www.w3.org/2001/04/xmlenc#aes128-cbc";
constexpr std::string_view kAes256Cbc = "http://www.w3.org/2001/04/xmlenc#aes256-cbc";

// Rows are positional: the seven closing numbers are the signature key, encryption key, block,
// signature and nonce lengths, then the minimum and maximum key bits. None stays first because
// securityPolicy returns row 0 for an id it does not find.
constexpr std::array<SecurityPolicy, 4> kPolicies{{
    {PolicyId::None, "None", "http://opcfoundation.org/UA/SecurityPolicy#None",
     AsymmetricSignatureAlgorithm::None, "", AsymmetricEncryptionAlgorithm::None, "", "", "", "",
     0, 0, 1, 0, 0, 0, 0},
    {PolicyId::Basic256Sha256, "Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
     AsymmetricSignatureAlgorithm::RsaPkcs15Sha256, kRsaSha256, AsymmetricEncryptionAlgorithm::RsaOaepSha1,
     kRsaOaep, kHmacSha256, kAes256Cbc, kRsaSha256, 32, 32, 16, 32, 32, 2048, 4096},
    {PolicyId::Aes128Sha256RsaOaep, "Aes128_Sha256_RsaOaep",
     "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
     AsymmetricSignatureAlgorithm::RsaPkcs15Sha256, kRsaSha256, AsymmetricEncryptionAlgorithm::RsaOaepSha1,
     kRsaOaep, kHmacSha256, kAes128Cbc, kRsaSha256, 32, 16, 16, 32, 32, 2048, 4096},
    {PolicyId::Aes256Sha256RsaPss, "Aes256_Sha256_RsaPss",
     "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
     AsymmetricSignatureAlgorithm::RsaPssSha256, kRsaPssSha256, AsymmetricEncryptionAlgorithm::RsaOaepSha256,
     kRsaOaepSha256, kHmacSha256, kAes256Cbc, kRsaSha256, 32, 32, 16, 32, 32, 2048, 4096},
}};

}  // namespace

const SecurityPolicy& securityPolicy(PolicyId id) {
    for (const auto& policy : kPolicies)
        if (policy.id == id) return policy;
    return kPolicies[0];
}

const SecurityPolicy* findSecurityPolicy(std::string_view uriOrName) {
    for (const auto& policy : kPolicies)
        if (policy.uri == uriOrName || policy.name == uriOrName) return &policy;
    return nullptr;
}

std::span<const SecurityPolicy> allSecurityPolicies() { return kPolicies; }

std::size_t asymmetricPlainTextBlockSize(AsymmetricEncryptionAlgorithm algorithm, std::size_t keyBytes) {
    std::size_t overhead = 0;
    switch (algorithm) {
        case AsymmetricEncryptionAlgorithm::None: return 0;
        // OAEP spends two hash lengths plus two bytes of each block, so a 256-byte key leaves 256
        // - 42 = 214 bytes with SHA-1.
        case AsymmetricEncryptionAlgorithm::RsaOaepSha1: overhead = 2 * 20 + 2; break;
        case AsymmetricEncryptionAlgorithm::RsaOaepSha256: overhead = 2 * 32 + 2; break;
    }
    // The comparison keeps the unsigned subtraction from wrapping to a huge size when the key is
    // smaller than the overhead.
    return keyBytes > overhead ? keyBytes - overhead : 0;
}

std::size_t asymmetricEncryptedSize(AsymmetricEncryptionAlgorithm algorithm, std::size_t keyBytes,
                                    std::size_t plainLength) {
    const std::size_t block = asymmetricPlainTextBlockSize(algorithm, keyBytes);
    if (block == 0) return 0;
    // Rounds up to whole blocks, each of which grows to the modulus size: 300 bytes at 214 per
    // block give 513 / 214 = 2 blocks, so 512 bytes for a 256-byte key. Zero plain bytes give 0.
    return (plainLength + block - 1) / block * keyBytes;
}

}  // namespace arvane::opcua::crypto
