/*
 * Loads, generates and serialises RSA keys through OpenSSL. The three ways to a PrivateKey, PEM,
 * DER and generation, end in own(), which ties the raw handle to a shared pointer that frees it.
 * Keys of another type are refused when parsed. loadFile reads through the size-limited
 * readSmallFile and then picks the parser by content.
 */
#include "opcua/crypto/RsaKey.h"
#include "opcua/crypto/detail/OpenSslErrors.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>

namespace arvane::opcua::crypto {
namespace {

// Takes over the caller's reference; the caller must not free the key afterwards.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

bool isRsa(const EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

}  // namespace

int PublicKey::keyBits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

Bytes PublicKey::toDer() const {
    if (!key_) return {};
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    const int length = i2d_PUBKEY(key_.get(), &out);
    if (length <= 0) return {};
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

std::optional<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
    detail::OpenSslErrorMark errorMark;
    if (pem.empty() || pem.size() > kMaxKeyOrCertificateFileBytes) return std::nullopt;
    // The BIO reads straight from the caller's memory without copying, so `pem` must stay valid
    // until parsing ends. The size limit above keeps the cast to int in range.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::nullopt;
    // An empty passphrase callback: an encrypted key is refused rather than prompting on the console.
    auto noPassword = [](char*, int, int, void*) -> int { return 0; };
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr);
    // Covers both a failed parse, where the key is null, and a key of another type. EVP_PKEY_free
    // accepts null, so one path serves both.
    if (!isRsa(key)) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return PrivateKey(own(key));
}

std::optional<PrivateKey> PrivateKey::fromDer(ByteView der) {
    detail::OpenSslErrorMark errorMark;
    if (der.empty() || der.size() > kMaxKeyOrCertificateFileBytes) return std::nullopt;
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    // The parser moves `p` past what it consumed, so the comparison refuses input with extra bytes
    // after the key.
    if (!isRsa(key) || p != der.data() + der.size()) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return PrivateKey(own(key));
}

std::optional<PrivateKey> PrivateKey::loadFile(const std::filesystem::path& path) {
    const auto content = detail::readSmallFile(path, kMaxKeyOrCertificateFileBytes);
    if (!content) return std::nullopt;
    // The content decides, not the file extension. An empty file falls through to fromDer, which
    // refuses it.
    if (content->find("-----BEGIN") != std::string::npos) return fromPem(*content);
    return fromDer(asBytes(*content));
}

std::optional<PrivateKey> PrivateKey::generateRsa(int bits) {
    detail::OpenSslErrorMark errorMark;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
        return std::nullopt;
    EVP_PKEY* key = nullptr;
    // OpenSSL allocates the key because the pointer starts as null; own() then takes it over.
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return std::nullopt;
    return PrivateKey(own(key));
}

std::string PrivateKey::toPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher makes the PKCS#8 output unencrypted, the form fromPem can read back without
    // a passphrase.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied into a string before the BIO is freed on
    // return.
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

namespace detail {

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t maxBytes) {
    std::error_code ec;
    // Directories, devices and pipes are refused before opening, since a pipe could block the read
    // and has no meaningful size.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > maxBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content(static_cast<std::size_t>(size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file that shrank after its size was taken gives a short read, which is refused instead of
    // returning zero padding.
    if (static_cast<std::size_t>(in.gcount()) != content.size()) return std::nullopt;
    return content;
}

}  // namespace detail
}  // namespace arvane::opcua::crypto
