/*
 * Wraps OpenSSL's one-shot HMAC and digests and its AES-CBC cipher behind byte views. All four AES
 * functions end in aesCbcInPlace, and the copying pair only adds a buffer of its own. AES reports
 * bad input or a failed call as false or nullopt, while a failing hash or HMAC throws. No state is
 * kept between calls.
 */
#include "opcua/crypto/Symmetric.h"
#include "opcua/crypto/detail/OpenSslErrors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace arvane::opcua::crypto {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The key length alone picks the cipher; any other length, 24 bytes included, gives nullptr, which
// aesCbcInPlace turns into false.
const EVP_CIPHER* aesCbcFor(std::size_t keyLength) {
    if (keyLength == 16) return EVP_aes_128_cbc();
    if (keyLength == 32) return EVP_aes_256_cbc();
    return nullptr;
}

bool aesCbcInPlace(ByteView key, ByteView iv, std::span<std::uint8_t> data, bool encrypt) {
    // Declared before the context so that it is destroyed last, after the context has been freed.
    detail::OpenSslErrorMark errorMark;
    const EVP_CIPHER* cipher = aesCbcFor(key.size());
    // These checks all come before the first write to data. The upper limit is there because
    // EVP_CipherUpdate takes its length as an int.
    if (!cipher || iv.size() != kAesBlockSize || data.size() % kAesBlockSize != 0 ||
        data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return false;
    // Tested after the checks, so a bad key or IV still fails with empty data.
    if (data.empty()) return true;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) return false;
    // With padding on, encrypting 16 bytes would produce 32 and overrun the caller's buffer, and
    // decrypting would treat the last block as padding to check.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // OpenSSL allows the output to overlap the input exactly.
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) != 1) return false;
    int tail = 0;
    // With whole blocks and no padding nothing is left to flush, so tail stays 0 and the size
    // check below holds.
    if (EVP_CipherFinal_ex(ctx.get(), data.data() + written, &tail) != 1) return false;
    return static_cast<std::size_t>(written + tail) == data.size();
}

Bytes digest(const EVP_MD* md, ByteView data) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    out.resize(length);
    return out;
}

}  // namespace

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(kHmacSha256Size);
    unsigned int length = 0;
    // Stands in for empty keys and empty data alike; the length passed with it is 0, so this byte
    // is not hashed.
    static constexpr std::uint8_t kEmpty = 0;
    // HMAC() treats a null key as "reuse the previous one": give it a real pointer.
    const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(), data.size(),
              out.data(), &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    out.resize(length);
    return out;
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // CRYPTO_memcmp takes the same time wherever the first difference lies. Only the contents are
    // covered: unequal lengths have already returned early.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verifyHmacSha256(ByteView key, ByteView data, ByteView signature) {
    if (signature.size() != kHmacSha256Size) return false;
    const Bytes expected = hmacSha256(key, data);
    return constantTimeEquals(expected, signature);
}

bool aesCbcEncryptInPlace(ByteView key, ByteView iv, std::span<std::uint8_t> data) {
    return aesCbcInPlace(key, iv, data, true);
}

bool aesCbcDecryptInPlace(ByteView key, ByteView iv, std::span<std::uint8_t> data) {
    return aesCbcInPlace(key, iv, data, false);
}

std::optional<Bytes> aesCbcEncrypt(ByteView key, ByteView iv, ByteView plain) {
    // Works on a copy, so the caller's input stays as it was; without padding the result has the
    // same length as the input.
    Bytes out(plain.begin(), plain.end());
    if (!aesCbcEncryptInPlace(key, iv, out)) return std::nullopt;
    return out;
}

std::optional<Bytes> aesCbcDecrypt(ByteView key, ByteView iv, ByteView cipher) {
    Bytes out(cipher.begin(), cipher.end());
    if (!aesCbcDecryptInPlace(key, iv, out)) return std::nullopt;
    return out;
}

Bytes sha1(ByteView data) { return digest(EVP_sha1(), data); }
Bytes sha256(ByteView data) { return digest(EVP_sha256(), data); }

}  // namespace arvane::opcua::crypto
