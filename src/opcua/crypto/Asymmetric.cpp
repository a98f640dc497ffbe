/*
 * Signs, verifies, encrypts and decrypts with RSA keys through OpenSSL's EVP interface. Each
 * public function turns away keys it cannot use, initialises a context and then has a configure
 * helper set the padding, an order OpenSSL requires. Encryption and decryption walk the data block
 * by block with a single context. OpenSSL failures come back as nullopt or false, and no partial
 * output is returned.
 */
#include "opcua/crypto/Asymmetric.h"
#include "opcua/crypto/detail/OpenSslErrors.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

namespace arvane::opcua::crypto {
namespace {

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Sets the padding only; the digest was already fixed as SHA-256 by the init call that produced
// ctx. The OpenSSL setters report failure as zero or a negative number, hence the tests for > 0.
bool configureSignature(AsymmetricSignatureAlgorithm algorithm, EVP_PKEY_CTX* ctx) {
    switch (algorithm) {
        case AsymmetricSignatureAlgorithm::RsaPkcs15Sha256:
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
        case AsymmetricSignatureAlgorithm::RsaPssSha256:
            // The salt length is fixed at the SHA-256 digest size, so a PSS signature made with
            // another salt length does not verify.
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) > 0;
        case AsymmetricSignatureAlgorithm::None: return false;
    }
    return false;
}

bool configureEncryption(AsymmetricEncryptionAlgorithm algorithm, EVP_PKEY_CTX* ctx) {
    // OAEP padding goes first, because OpenSSL refuses an OAEP digest while another padding mode
    // is set.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0) return false;
    switch (algorithm) {
        case AsymmetricEncryptionAlgorithm::RsaOaepSha1:
            return EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
        case AsymmetricEncryptionAlgorithm::RsaOaepSha256:
            return EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
        case AsymmetricEncryptionAlgorithm::None: return false;
    }
    return false;
}

}  // namespace

std::optional<Bytes> rsaSign(AsymmetricSignatureAlgorithm algorithm, const PrivateKey& key, ByteView data) {
    detail::OpenSslErrorMark errorMark;
    if (algorithm == AsymmetricSignatureAlgorithm::None || !key.native()) return std::nullopt;
    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    // configureSignature needs the pctx that the init call fills in, so it must stay the last
    // test.
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.native()) != 1 ||
        !configureSignature(algorithm, pctx))
        return std::nullopt;
    std::size_t length = 0;
    // With a null buffer this call only reports the room needed. The second call writes the
    // signature and sets length to what was used, which the resize then applies.
    if (EVP_DigestSign(md.get(), nullptr, &length, data.data(), data.size()) != 1) return std::nullopt;
    Bytes signature(length);
    if (EVP_DigestSign(md.get(), signature.data(), &length, data.data(), data.size()) != 1) return std::nullopt;
    signature.resize(length);
    return signature;
}

bool rsaVerify(AsymmetricSignatureAlgorithm algorithm, const PublicKey& key, ByteView data, ByteView signature) {
    detail::OpenSslErrorMark errorMark;
    // A signature of any length but the modulus size is refused before OpenSSL sees it; for a
    // 2048-bit key that is 256 bytes.
    if (algorithm == AsymmetricSignatureAlgorithm::None || !key.valid() || signature.size() != key.keyBytes())
        return false;
    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.native()) != 1 ||
        !configureSignature(algorithm, pctx))
        return false;
    // A mismatch gives 0 and other errors may give a negative number, so only 1 counts as
    // verified.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::optional<Bytes> rsaEncrypt(AsymmetricEncryptionAlgorithm algorithm, const PublicKey& key, ByteView plain) {
    detail::OpenSslErrorMark errorMark;
    if (!key.valid()) return std::nullopt;
    const std::size_t keyBytes = key.keyBytes();
    const std::size_t block = asymmetricPlainTextBlockSize(algorithm, keyBytes);
    // A block size of 0 would keep the loop below from advancing.
    if (block == 0) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.native(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !configureEncryption(algorithm, ctx.get())) return std::nullopt;
    Bytes out;
    out.reserve(asymmetricEncryptedSize(algorithm, keyBytes, plain.size()));
    // With 256-byte keys and 214-byte blocks, 500 bytes are taken as 214, 214 and 72 and become
    // 768 bytes. Empty plain text skips the loop and gives an empty result.
    for (std::size_t offset = 0; offset < plain.size(); offset += block) {
        const std::size_t take = std::min(block, plain.size() - offset);
        const std::size_t start = out.size();
        out.resize(start + keyBytes);
        // Goes in as the room available and comes back as the length written, so it is set anew
        // for each block.
        std::size_t written = keyBytes;
        if (EVP_PKEY_encrypt(ctx.get(), out.data() + start, &written, plain.data() + offset, take) <= 0 ||
            written != keyBytes)
            return std::nullopt;
    }
    return out;
}

std::optional<Bytes> rsaDecrypt(AsymmetricEncryptionAlgorithm algorithm, const PrivateKey& key, ByteView cipher) {
    detail::OpenSslErrorMark errorMark;
    if (!key.native() || algorithm == AsymmetricEncryptionAlgorithm::None) return std::nullopt;
    const std::size_t keyBytes = key.keyBytes();
    // The zero test must come first, as it guards the modulo. An empty cipher passes and decrypts
    // to an empty result.
    if (keyBytes == 0 || cipher.size() % keyBytes != 0) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.native(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !configureEncryption(algorithm, ctx.get())) return std::nullopt;
    Bytes out;
    out.reserve(cipher.size());
    // Scratch space for one block. OAEP plain text is shorter than the modulus, so only the first
    // `written` bytes are kept, and cipher.size() is enough to reserve for the output.
    Bytes block(keyBytes);
    for (std::size_t offset = 0; offset < cipher.size(); offset += keyBytes) {
        std::size_t written = block.size();
        if (EVP_PKEY_decrypt(ctx.get(), block.data(), &written, cipher.data() + offset, keyBytes) <= 0)
            return std::nullopt;
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(written));
    }
    return out;
}

}  // namespace arvane::opcua::crypto
