/*
 * Supplies the policy that leaves channel data as it is, so the secure channel can run one code
 * path whether or not security applies. makeNoneSecurity hands out the policy object, and its
 * deriveKeys hands out a pair of equally idle symmetric keys. Sizes of signatures and nonces are
 * zero, blocks are one byte and every check succeeds, so length arithmetic done with these values
 * adds nothing to a message.
 */
#include "opcua/ChannelSecurity.h"

#include "opcua/Client.h"

namespace arvane::opcua {

namespace {

class NoneKeys final : public ISymmetricKeys {
public:
    std::size_t signatureSize() const override { return 0; }
    // One rather than zero, so a length can be divided by it or rounded up to it: 57 bytes stay 57
    // bytes.
    std::size_t blockSize() const override { return 1; }
    Bytes sign(std::span<const std::uint8_t>) const override { return {}; }
    bool verify(std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override { return true; }
    bool encrypt(std::span<std::uint8_t>) const override { return true; }
    bool decrypt(std::span<std::uint8_t>) const override { return true; }
};

class NoneSecurity final : public IChannelSecurity {
public:
    const std::string& policyUri() const override { return uri_; }
    MessageSecurityMode mode() const override { return MessageSecurityMode::None; }
    bool isNone() const override { return true; }
    // Returned by reference, so the empty value has to be a member that lives as long as the
    // policy.
    const Bytes& localCertificate() const override { return empty_; }
    Bytes remoteCertificateThumbprint() const override { return {}; }
    Bytes localCertificateThumbprint() const override { return {}; }
    std::size_t asymmetricSignatureSize() const override { return 0; }
    std::size_t asymmetricRemoteSignatureSize() const override { return 0; }
    std::size_t asymmetricEncryptPlainBlock() const override { return 1; }
    std::size_t asymmetricEncryptCipherBlock() const override { return 1; }
    std::size_t asymmetricDecryptCipherBlock() const override { return 1; }
    std::size_t asymmetricDecryptPlainBlock() const override { return 1; }
    std::string asymmetricSignatureUri() const override { return {}; }
    Bytes asymmetricSign(std::span<const std::uint8_t>) const override { return {}; }
    bool asymmetricVerify(std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override { return true; }
    std::optional<Bytes> asymmetricEncrypt(std::span<const std::uint8_t> p) const override {
        return Bytes(p.begin(), p.end());
    }
    std::optional<Bytes> asymmetricDecrypt(std::span<const std::uint8_t> c) const override {
        return Bytes(c.begin(), c.end());
    }
    Bytes createNonce() const override { return {}; }
    std::size_t nonceLength() const override { return 0; }
    KeyPair deriveKeys(const Bytes&, const Bytes&, bool) const override {
        // Nonces and role play no part here. Both directions still get an object of their own, so
        // neither pointer is null.
        return {std::make_unique<NoneKeys>(), std::make_unique<NoneKeys>()};
    }

private:
    std::string uri_ = policy_uri::None;
    Bytes empty_;
};

}  // namespace

std::unique_ptr<IChannelSecurity> makeNoneSecurity() { return std::make_unique<NoneSecurity>(); }

}  // namespace arvane::opcua
