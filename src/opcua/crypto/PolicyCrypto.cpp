/*
 * Applies a security policy to the RSA side of a channel, the session proofs, the per-direction
 * symmetric keys and user-token secrets. PolicyCrypto::create validates every input first, so the
 * other methods work with a matching key pair and accepted key sizes. Signing and decrypting use
 * our private key; verifying and encrypting use the peer's public key. deriveKeys hands out
 * SymmetricCipher objects for the traffic that follows. The two user-token functions stand alone
 * and look up their policy themselves.
 */
#include "opcua/crypto/PolicyCrypto.h"

#include <fmt/format.h>

#include "opcua/crypto/Asymmetric.h"
#include "opcua/crypto/Random.h"
#include "opcua/crypto/Symmetric.h"

namespace arvane::opcua::crypto {
namespace {

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::optional<PrivateKey> parseKey(ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The PEM marker decides the format. It is searched for anywhere, so text ahead of the first
    // header does not turn a PEM key into a DER attempt.
    if (text.find("-----BEGIN") != std::string_view::npos) return PrivateKey::fromPem(text);
    return PrivateKey::fromDer(bytes);
}

}  // namespace

Bytes SymmetricCipher::sign(ByteView data) const { return hmacSha256(keys_.signingKey, data); }

bool SymmetricCipher::verify(ByteView data, ByteView signature) const {
    return verifyHmacSha256(keys_.signingKey, data, signature);
}

bool SymmetricCipher::encrypt(std::span<std::uint8_t> data) const {
    // The IV in keys_ is not changed by this const method, so each call starts from the same
    // derived IV and the peer can decrypt each buffer independently.
    return aesCbcEncryptInPlace(keys_.encryptingKey, keys_.initializationVector, data);
}

bool SymmetricCipher::decrypt(std::span<std::uint8_t> data) const {
    return aesCbcDecryptInPlace(keys_.encryptingKey, keys_.initializationVector, data);
}

std::unique_ptr<PolicyCrypto> PolicyCrypto::create(std::string_view policyUri, ByteView localCertificateDer,
                                                   ByteView localPrivateKey, ByteView remoteCertificateDer,
                                                   std::string& error) {
    // The created object keeps this pointer and not a copy, so the policy entry must outlive it.
    const SecurityPolicy* policy = findSecurityPolicy(policyUri);
    if (!policy || policy->isNone()) {
        error = fmt::format("'{}' is not a signing and encrypting security policy", printableText(policyUri));
        return nullptr;
    }
    auto local = Certificate::fromDerChain(localCertificateDer);
    if (!local) {
        error = "our application certificate is not a DER certificate";
        return nullptr;
    }
    auto key = parseKey(localPrivateKey);
    if (!key) {
        error = "our private key is not an unencrypted RSA key";
        return nullptr;
    }
    // A mismatch would otherwise surface only at the peer, which checks our signatures against the
    // certificate we present.
    if (!local->matchesPrivateKey(*key)) {
        error = "our private key does not belong to our application certificate";
        return nullptr;
    }
    auto remote = Certificate::fromDerChain(remoteCertificateDer);
    if (!remote || !remote->publicKey().valid()) {
        error = "the peer's certificate is not a DER certificate with an RSA key";
        return nullptr;
    }
    // Checking our certificate's key size also covers the private key, since the two were matched
    // above. The label goes into the message to tell which side is out of range.
    for (const auto& [who, bits] : {std::pair{"our", local->keyBits()}, std::pair{"the peer's", remote->keyBits()}}) {
        if (!policy->acceptsKeyBits(static_cast<std::size_t>(bits))) {
            error = fmt::format("{} RSA key has {} bits; {} needs {} to {}", who, bits, policy->name,
                                policy->minAsymmetricKeyBits, policy->maxAsymmetricKeyBits);
            return nullptr;
        }
    }
    // The constructor is private, so std::make_unique cannot call it. The optionals are moved from
    // only here, after the last check that reads them.
    return std::unique_ptr<PolicyCrypto>(
        new PolicyCrypto(*policy, std::move(*local), std::move(*key), std::move(*remote)));
}

// The plain block is smaller than the key because the padding takes room, so its size depends on
// both the encryption scheme and the peer's key length.
std::size_t PolicyCrypto::encryptPlainBlock() const {
    return asymmetricPlainTextBlockSize(policy_->asymmetricEncryption, remote_.keyBytes());
}

std::size_t PolicyCrypto::decryptPlainBlock() const {
    // Incoming blocks were encrypted to our key, so its length counts here; the two directions
    // differ when the key sizes differ.
    return asymmetricPlainTextBlockSize(policy_->asymmetricEncryption, key_.keyBytes());
}

std::optional<Bytes> PolicyCrypto::sign(ByteView data) const {
    return rsaSign(policy_->asymmetricSignature, key_, data);
}

bool PolicyCrypto::verify(ByteView data, ByteView signature) const {
    return rsaVerify(policy_->asymmetricSignature, remote_.publicKey(), data, signature);
}

std::optional<Bytes> PolicyCrypto::encrypt(ByteView plain) const {
    return rsaEncrypt(policy_->asymmetricEncryption, remote_.publicKey(), plain);
}

std::optional<Bytes> PolicyCrypto::decrypt(ByteView cipher) const {
    return rsaDecrypt(policy_->asymmetricEncryption, key_, cipher);
}

Bytes PolicyCrypto::createNonce() const { return crypto::createNonce(*policy_); }

PolicyCrypto::DirectionKeys PolicyCrypto::deriveKeys(ByteView localNonce, ByteView remoteNonce, bool isClient) const {
    // deriveChannelKeys expects the client nonce first, so a server passes the remote nonce there.
    // Both ends then compute the same two key sets.
    ChannelKeys keys = isClient ? deriveChannelKeys(*policy_, localNonce, remoteNonce)
                                : deriveChannelKeys(*policy_, remoteNonce, localNonce);
    SymmetricCipher clientSide(*policy_, std::move(keys.client));
    SymmetricCipher serverSide(*policy_, std::move(keys.server));
    // The client sends with the client keys and the server with the server keys. Swapping the pair
    // for the server makes one side's sending keys the other's receiving keys.
    if (isClient) return {std::move(clientSide), std::move(serverSide)};
    return {std::move(serverSide), std::move(clientSide)};
}

std::optional<Bytes> PolicyCrypto::signSession(ByteView peerCertificate, ByteView peerNonce) const {
    return sign(concat(peerCertificate, peerNonce));
}

bool PolicyCrypto::verifySessionSignature(ByteView signature, ByteView ourCertificate, ByteView ourNonce) const {
    // Must join certificate and nonce in the same order as signSession, with our own values where
    // the peer used its view of us.
    return verify(concat(ourCertificate, ourNonce), signature);
}

std::optional<EncryptedSecret> encryptUserTokenSecret(std::string_view policyUri, ByteView serverCertificateDer,
                                                      ByteView secret, ByteView serverNonce) {
    const SecurityPolicy* policy = findSecurityPolicy(policyUri);
    if (!policy || policy->isNone()) return std::nullopt;
    const auto certificate = Certificate::fromDerChain(serverCertificateDer);
    if (!certificate || !certificate->publicKey().valid()) return std::nullopt;
    const std::size_t length = secret.size() + serverNonce.size();
    // The length field has four bytes, so a larger sum could not be written without losing its
    // upper bits.
    if (length > 0xffffffffu) return std::nullopt;
    Bytes plain;
    plain.reserve(4 + length);
    // Lowest byte first: an 8-byte secret and a 32-byte nonce give length 40, written as 28 00 00
    // 00 in hex, and a plain text of 44 bytes.
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    plain.insert(plain.end(), secret.begin(), secret.end());
    plain.insert(plain.end(), serverNonce.begin(), serverNonce.end());
    auto cipher = rsaEncrypt(policy->asymmetricEncryption, certificate->publicKey(), plain);
    if (!cipher) return std::nullopt;
    return EncryptedSecret{std::move(*cipher), std::string(policy->asymmetricEncryptionUri)};
}

std::optional<Bytes> decryptUserTokenSecret(std::string_view policyUri, const PrivateKey& serverKey, ByteView cipherText,
                                            ByteView serverNonce) {
    const SecurityPolicy* policy = findSecurityPolicy(policyUri);
    if (!policy || policy->isNone()) return std::nullopt;
    const auto plain = rsaDecrypt(policy->asymmetricEncryption, serverKey, cipherText);
    // The four length bytes must be there before they are indexed below.
    if (!plain || plain->size() < 4) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>((*plain)[0]) | (static_cast<std::size_t>((*plain)[1]) << 8) |
                               (static_cast<std::size_t>((*plain)[2]) << 16) |
                               (static_cast<std::size_t>((*plain)[3]) << 24);
    // The length must cover exactly the rest of the plain text. The second test keeps the
    // subtraction below from wrapping around when the nonce is longer than the content.
    if (length != plain->size() - 4 || length < serverNonce.size()) return std::nullopt;
    const std::size_t secretLength = length - serverNonce.size();
    // With 44 plain bytes and a 32-byte nonce, secretLength is 8 and the nonce is compared from
    // offset 12. The comparison takes constant time, so its duration does not tell how many bytes
    // matched.
    if (!constantTimeEquals(ByteView(*plain).subspan(4 + secretLength), serverNonce)) return std::nullopt;
    return Bytes(plain->begin() + 4, plain->begin() + 4 + static_cast<std::ptrdiff_t>(secretLength));
}

}  // namespace arvane::opcua::crypto
