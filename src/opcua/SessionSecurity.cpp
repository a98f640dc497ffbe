/*
 * Builds the protection for an OPC UA secure channel from a policy URI, a mode and two
 * certificates, and handles the signatures and passwords exchanged when a session is set up.
 * makeChannelSecurity checks its inputs and returns either the None object or a PolicySecurity,
 * which signs and decrypts with the local private key and verifies and encrypts with the remote
 * public key. Once nonces are exchanged, deriveKeys on that object yields one PolicyKeys per
 * direction for symmetric work. The session functions take the interface, so they test isNone()
 * before touching any key.
 */
#include "opcua/SessionSecurity.h"

#include <algorithm>

#include "opcua/Client.h"
#include "opcua/crypto/Asymmetric.h"
#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/KeyDerivation.h"
#include "opcua/crypto/Random.h"
#include "opcua/crypto/RsaKey.h"
#include "opcua/crypto/SecurityPolicy.h"
#include "opcua/crypto/Symmetric.h"

namespace arvane::opcua {

namespace {

namespace cr = arvane::opcua::crypto;

// Symmetric keys for one direction of a channel. The sizes come from the policy, but signing is
// fixed to HMAC-SHA256 and encryption to AES-CBC, so a policy with other algorithms needs changes
// here as well as in the policy table.
class PolicyKeys final : public ISymmetricKeys {
public:
    PolicyKeys(const cr::SecurityPolicy& policy, cr::SymmetricKeys keys) : policy_(policy), keys_(std::move(keys)) {}
    std::size_t signatureSize() const override { return policy_.symmetricSignatureSize; }
    std::size_t blockSize() const override { return policy_.symmetricBlockSize; }
    Bytes sign(std::span<const std::uint8_t> data) const override { return cr::hmacSha256(keys_.signingKey, data); }
    bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const override {
        return cr::verifyHmacSha256(keys_.signingKey, data, signature);
    }
    // Works inside the given span, which cannot grow, so the caller must already have padded the
    // data to a whole number of blocks. Each call starts from the stored initialization vector;
    // nothing chains from one call to the next.
    bool encrypt(std::span<std::uint8_t> data) const override {
        return cr::aesCbcEncryptInPlace(keys_.encryptingKey, keys_.initializationVector, data);
    }
    bool decrypt(std::span<std::uint8_t> data) const override {
        return cr::aesCbcDecryptInPlace(keys_.encryptingKey, keys_.initializationVector, data);
    }

private:
    // Held by reference, so the policy must outlive this object. PolicySecurity has the same
    // requirement and passes its own reference on.
    const cr::SecurityPolicy& policy_;
    cr::SymmetricKeys keys_;
};

class PolicySecurity final : public IChannelSecurity {
public:
    PolicySecurity(const cr::SecurityPolicy& policy, MessageSecurityMode mode, cr::Certificate local,
                   cr::PrivateKey key, cr::Certificate remote)
        : policy_(policy),
          mode_(mode),
          uri_(policy.uri),
          local_(std::move(local)),
          key_(std::move(key)),
          remote_(std::move(remote)),
          localDer_(local_.der()) {}

    const std::string& policyUri() const override { return uri_; }
    MessageSecurityMode mode() const override { return mode_; }
    bool isNone() const override { return false; }
    const Bytes& localCertificate() const override { return localDer_; }
    Bytes remoteCertificateThumbprint() const override { return remote_.thumbprintSha1(); }
    Bytes localCertificateThumbprint() const override { return local_.thumbprintSha1(); }
    // RSA signatures are as long as the signer's modulus: ours follow the local key, the peer's
    // follow the remote certificate. With a 2048-bit local key and a 4096-bit remote one, that is
    // 256 bytes sent and 512 received.
    std::size_t asymmetricSignatureSize() const override { return key_.keyBytes(); }
    std::size_t asymmetricRemoteSignatureSize() const override { return remote_.keyBytes(); }
    // Padding makes the plain block smaller than the cipher block. OAEP with SHA-1, for instance,
    // fits 214 plain bytes into a 256-byte block. Encryption is sized by the remote key,
    // decryption by the local one.
    std::size_t asymmetricEncryptPlainBlock() const override {
        return cr::asymmetricPlainTextBlockSize(policy_.asymmetricEncryption, remote_.keyBytes());
    }
    std::size_t asymmetricEncryptCipherBlock() const override { return remote_.keyBytes(); }
    std::size_t asymmetricDecryptCipherBlock() const override { return key_.keyBytes(); }
    std::size_t asymmetricDecryptPlainBlock() const override {
        return cr::asymmetricPlainTextBlockSize(policy_.asymmetricEncryption, key_.keyBytes());
    }
    std::string asymmetricSignatureUri() const override { return std::string(policy_.asymmetricSignatureUri); }
    // A failed signing operation reaches the caller as an empty result, not as an exception or an
    // optional.
    Bytes asymmetricSign(std::span<const std::uint8_t> data) const override {
        return cr::rsaSign(policy_.asymmetricSignature, key_, data).value_or(Bytes{});
    }
    bool asymmetricVerify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) const override {
        return cr::rsaVerify(policy_.asymmetricSignature, remote_.publicKey(), data, sig);
    }
    std::optional<Bytes> asymmetricEncrypt(std::span<const std::uint8_t> plain) const override {
        return cr::rsaEncrypt(policy_.asymmetricEncryption, remote_.publicKey(), plain);
    }
    std::optional<Bytes> asymmetricDecrypt(std::span<const std::uint8_t> cipher) const override {
        return cr::rsaDecrypt(policy_.asymmetricEncryption, key_, cipher);
    }
    Bytes createNonce() const override { return cr::createNonce(policy_); }
    std::size_t nonceLength() const override { return policy_.secureChannelNonceLength; }
    // Sorts the nonces by role, not by side, so both peers derive the same two key sets. A server
    // (isClient false) passes its local nonce as serverNonce, sends with keys.server and receives
    // with keys.client, the mirror image of its client.
    KeyPair deriveKeys(const Bytes& localNonce, const Bytes& remoteNonce, bool isClient) const override {
        const Bytes& clientNonce = isClient ? localNonce : remoteNonce;
        const Bytes& serverNonce = isClient ? remoteNonce : localNonce;
        auto keys = cr::deriveChannelKeys(policy_, clientNonce, serverNonce);
        KeyPair pair;
        pair.sending = std::make_unique<PolicyKeys>(policy_, isClient ? keys.client : keys.server);
        pair.receiving = std::make_unique<PolicyKeys>(policy_, isClient ? keys.server : keys.client);
        return pair;
    }

private:
    const cr::SecurityPolicy& policy_;
    MessageSecurityMode mode_;
    std::string uri_;
    cr::Certificate local_;
    cr::PrivateKey key_;
    cr::Certificate remote_;
    // Must stay declared after local_, because members are initialized in declaration order and
    // this one is read from local_. localCertificate() returns a reference to it.
    Bytes localDer_;
};

// Searches the whole buffer, so text ahead of the PEM header does no harm. Empty input has no
// marker and therefore goes to the DER parsers.
bool looksLikePem(const Bytes& bytes) {
    static constexpr std::string_view marker = "-----BEGIN";
    return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end();
}

std::optional<cr::Certificate> parseCertificate(const Bytes& bytes) {
    if (looksLikePem(bytes))
        return cr::Certificate::fromPem(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return cr::Certificate::fromDerChain(bytes);
}

std::optional<cr::PrivateKey> parseKey(const Bytes& bytes) {
    if (looksLikePem(bytes))
        return cr::PrivateKey::fromPem(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return cr::PrivateKey::fromDer(bytes);
}

}  // namespace

// Gives policies an order for comparison, from 0 for None up to 3; -1 means the URI is not
// recognized.
int policyRank(const std::string& policyUri) {
    const auto* policy = cr::findSecurityPolicy(policyUri);
    // Requires the exact URI, even if the lookup should accept another spelling.
    if (!policy || policyUri != policy->uri) return -1;
    switch (policy->id) {
        case cr::PolicyId::None: return 0;
        case cr::PolicyId::Aes128Sha256RsaOaep: return 1;
        case cr::PolicyId::Basic256Sha256: return 2;
        case cr::PolicyId::Aes256Sha256RsaPss: return 3;
    }
    return -1;
}

// Compares whole certificates, so listing an issuer does not cover the certificates it issued.
// Both sides are parsed first, which lets a PEM entry match a DER certificate; unreadable entries
// are skipped.
bool isTrusted(const Bytes& certificate, const std::vector<Bytes>& trusted) {
    const auto cert = parseCertificate(certificate);
    if (!cert) return false;
    for (const auto& t : trusted) {
        const auto other = parseCertificate(t);
        if (other && other->der() == cert->der()) return true;
    }
    return false;
}

// Returns null and sets error on failure; on success error is left untouched.
std::unique_ptr<IChannelSecurity> makeChannelSecurity(const std::string& policyUri, MessageSecurityMode mode,
                                                      const Bytes& localCertificate, const Bytes& localPrivateKey,
                                                      const Bytes& remoteCertificate, std::string& error) {
    const auto* policy = cr::findSecurityPolicy(policyUri);
    if (!policy || policyUri != policy->uri) {
        error = "unknown security policy";
        return nullptr;
    }
    // Policy None returns before any certificate or key is parsed, so those arguments may be
    // empty.
    if (policy->isNone()) {
        if (mode == MessageSecurityMode::None) return makeNoneSecurity();
        error = "policy None cannot sign";
        return nullptr;
    }
    if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt) {
        error = "a signing policy needs mode Sign or SignAndEncrypt";
        return nullptr;
    }
    auto local = parseCertificate(localCertificate);
    auto key = parseKey(localPrivateKey);
    auto remote = parseCertificate(remoteCertificate);
    // Has to come before the match test, which dereferences both optionals.
    if (!local || !key) {
        error = "client certificate or private key missing or unreadable";
        return nullptr;
    }
    if (!local->matchesPrivateKey(*key)) {
        error = "client certificate and private key do not match";
        return nullptr;
    }
    if (!remote) {
        error = "server certificate missing or unreadable";
        return nullptr;
    }
    // The policy's key range binds both ends, so an unsuitable peer certificate is rejected here
    // too.
    if (!policy->acceptsKeyBits(static_cast<std::size_t>(key->keyBits())) ||
        !policy->acceptsKeyBits(static_cast<std::size_t>(remote->keyBits()))) {
        error = "key size outside the policy's range";
        return nullptr;
    }
    return std::make_unique<PolicySecurity>(*policy, mode, std::move(*local), std::move(*key), std::move(*remote));
}

SignatureData signSession(const IChannelSecurity& security, const Bytes& peerCertificate, const Bytes& peerNonce) {
    SignatureData out;
    if (security.isNone()) return out;
    // Signs the peer's certificate followed by its nonce, in the order verifySessionSignature
    // rebuilds them. The certificate bytes are used as passed, so both sides need the identical
    // encoding.
    Bytes data = peerCertificate;
    data.insert(data.end(), peerNonce.begin(), peerNonce.end());
    out.algorithm = security.asymmetricSignatureUri();
    out.signature = security.asymmetricSign(data);
    return out;
}

bool verifySessionSignature(const IChannelSecurity& security, const SignatureData& signature,
                            const Bytes& localCertificate, const Bytes& localNonce) {
    // Without a policy there is nothing to check, so the signature is accepted unread.
    if (security.isNone()) return true;
    if (signature.algorithm != security.asymmetricSignatureUri()) return false;
    Bytes data = localCertificate;
    data.insert(data.end(), localNonce.begin(), localNonce.end());
    return security.asymmetricVerify(data, signature.signature);
}

std::optional<EncryptedSecret> encryptUserPassword(const std::string& policyUri, const Bytes& serverCertificate,
                                                   const std::string& password, const Bytes& serverNonce) {
    const auto* policy = cr::findSecurityPolicy(policyUri);
    if (!policy || policy->isNone()) return std::nullopt;
    const auto cert = parseCertificate(serverCertificate);
    if (!cert) return std::nullopt;
    Bytes plain;
    // Counts password and nonce but not the four length bytes, and is written low byte first. A
    // 6-byte password with a 32-byte nonce gives 38, stored as 26 00 00 00 in hex, and 42 plain
    // bytes in total.
    const auto length = static_cast<std::uint32_t>(password.size() + serverNonce.size());
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    plain.insert(plain.end(), password.begin(), password.end());
    plain.insert(plain.end(), serverNonce.begin(), serverNonce.end());
    auto cipher = cr::rsaEncrypt(policy->asymmetricEncryption, cert->publicKey(), plain);
    if (!cipher) return std::nullopt;
    return EncryptedSecret{std::move(*cipher), std::string(policy->asymmetricEncryptionUri)};
}

std::optional<std::string> decryptUserPassword(const IChannelSecurity& security, const std::string& algorithmUri,
                                               const Bytes& cipherText, const Bytes& serverNonce) {
    if (security.isNone() || cipherText.empty()) return std::nullopt;
    const auto* policy = cr::findSecurityPolicy(security.policyUri());
    if (!policy || policy->isNone() || algorithmUri != policy->asymmetricEncryptionUri) return std::nullopt;
    const std::size_t block = security.asymmetricDecryptCipherBlock();
    // The zero test guards the modulo. Capping the input at 16 blocks, 4096 bytes for a 256-byte
    // key, limits the RSA work one request can cause.
    if (block == 0 || cipherText.size() % block != 0 || cipherText.size() > 16 * block) return std::nullopt;
    auto plain = security.asymmetricDecrypt(cipherText);
    if (!plain || plain->size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>((*plain)[i]) << (8 * i);
    // Keeps the iterators below in range: the secret must end inside the buffer and be long enough
    // to hold the nonce. For 42 plain bytes the length may be at most 38; with a 32-byte nonce
    // that leaves 6 for the password.
    if (length > plain->size() - 4 || length < serverNonce.size()) return std::nullopt;
    const auto secretEnd = plain->begin() + 4 + length;
    // The secret must end with the nonce the server issued, which ties the password to this
    // exchange; one encrypted for a different nonce is refused.
    if (!std::equal(serverNonce.begin(), serverNonce.end(), secretEnd - static_cast<std::ptrdiff_t>(serverNonce.size())))
        return std::nullopt;
    std::string password(plain->begin() + 4, secretEnd - static_cast<std::ptrdiff_t>(serverNonce.size()));
    std::fill(plain->begin(), plain->end(), std::uint8_t{0});
    return password;
}

}  // namespace arvane::opcua
