/*
 * Parses X.509 certificates with OpenSSL and answers questions about them. Each way in ends at the
 * private constructor, which pairs the parsed object with the DER bytes of that one certificate.
 * Hashes are taken over those bytes, while names, dates and the public key are read from the
 * parsed object at each call. Something absent or unusable comes back as nullopt, an empty value
 * or false.
 */
#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/detail/OpenSslErrors.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <ctime>

#include "opcua/crypto/Symmetric.h"

namespace arvane::opcua::crypto {
namespace {

// Takes over the caller's reference; X509_free runs when the last Certificate sharing it is gone.
std::shared_ptr<x509_st> own(X509* cert) { return {cert, X509_free}; }

using GeneralNames = std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)>;

// OpenSSL decodes the extension into a new object, which the returned pointer frees. It is null
// when the extension is absent, occurs twice or cannot be decoded.
GeneralNames subjectAltNames(X509* cert) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    return GeneralNames(names, [](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); });
}

// Copies by stored length and not up to the first zero byte, so an embedded zero cannot shorten a
// name before it is compared.
std::string asn1Text(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::chrono::system_clock::time_point timeOf(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test matters: ASN1_TIME_to_tm fills in the current time for a null input. A missing
    // or unreadable time becomes the clock's epoch instead.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::string printableText(std::string_view raw, std::size_t maxLength) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : raw) {
        // Without the cast, bytes above 0x7f could be negative, and the shift below would index
        // outside kDigits.
        const auto byte = static_cast<unsigned char>(c);
        const bool printable = byte >= 0x20 && byte <= 0x7e;
        const std::size_t need = printable ? 1 : 4;
        // Stops at the first piece that does not fit: with maxLength 5, "ab" and a newline need 2
        // + 4 = 6 characters, so the result is "ab".
        if (out.size() + need > maxLength) break;
        if (printable) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0x0f]);
        }
    }
    return out;
}

Certificate::Certificate(std::shared_ptr<x509_st> cert, Bytes der)
    : cert_(std::move(cert)), der_(std::make_shared<const Bytes>(std::move(der))) {}

std::optional<Certificate> Certificate::fromDerChain(ByteView der) {
    detail::OpenSslErrorMark errorMark;
    if (der.empty()) return std::nullopt;
    const unsigned char* p = der.data();
    // d2i_X509 moves p just past the certificate it read. The range from der.data() to p is
    // therefore the first certificate alone, whatever follows it.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return std::nullopt;
    return Certificate(own(cert), Bytes(der.data(), p));
}

std::optional<Certificate> Certificate::fromDer(ByteView der) {
    auto cert = fromDerChain(der);
    // fromDerChain keeps only the bytes it used, so a smaller size here means that something
    // followed the certificate.
    if (!cert || cert->der().size() != der.size()) return std::nullopt;
    return cert;
}

std::optional<Certificate> Certificate::fromPem(std::string_view pem) {
    detail::OpenSslErrorMark errorMark;
    if (pem.empty() || pem.size() > kMaxKeyOrCertificateFileBytes) return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) return std::nullopt;
    // Owned from here on, so that the early return below frees it too.
    auto owned = own(cert);
    unsigned char* out = nullptr;
    // Because out is null, OpenSSL allocates the buffer, which is why it goes back through
    // OPENSSL_free. Encoding to DER lets the hashes cover the certificate and not its PEM text.
    const int length = i2d_X509(cert, &out);
    if (length <= 0) return std::nullopt;
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return Certificate(std::move(owned), std::move(der));
}

std::optional<Certificate> Certificate::loadFile(const std::filesystem::path& path) {
    const auto content = detail::readSmallFile(path, kMaxKeyOrCertificateFileBytes);
    if (!content) return std::nullopt;
    // The marker may stand anywhere in the content, so a PEM file with text before the block is
    // still recognised.
    if (content->find("-----BEGIN") != std::string::npos) return fromPem(*content);
    return fromDer(asBytes(*content));
}

Bytes Certificate::thumbprintSha1() const { return sha1(*der_); }

std::string Certificate::sha256FingerprintHex() const { return hexLower(sha256(*der_)); }

PublicKey Certificate::publicKey() const {
    detail::OpenSslErrorMark errorMark;
    EVP_PKEY* key = X509_get_pubkey(cert_.get());  // counted reference
    if (!key) return {};
    // A key of another type gives an empty PublicKey, and the reference taken above has to be
    // released by hand on this path.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return {};
    }
    return PublicKey(std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free));
}

std::optional<std::string> Certificate::applicationUri() const {
    detail::OpenSslErrorMark errorMark;
    const auto names = subjectAltNames(cert_.get());
    if (!names) return std::nullopt;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_URI) return asn1Text(name->d.uniformResourceIdentifier);
    }
    return std::nullopt;
}

std::vector<std::string> Certificate::dnsNames() const {
    detail::OpenSslErrorMark errorMark;
    std::vector<std::string> out;
    const auto names = subjectAltNames(cert_.get());
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS) out.push_back(asn1Text(name->d.dNSName));
    }
    return out;
}

std::vector<std::string> Certificate::ipAddresses() const {
    detail::OpenSslErrorMark errorMark;
    std::vector<std::string> out;
    const auto names = subjectAltNames(cert_.get());
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_IPADD) continue;
        const int length = ASN1_STRING_length(name->d.iPAddress);
        const unsigned char* data = ASN1_STRING_get0_data(name->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        if (length == 4 && inet_ntop(AF_INET, data, text, sizeof text)) out.emplace_back(text);
        else if (length == 16 && inet_ntop(AF_INET6, data, text, sizeof text)) out.emplace_back(text);
    }
    return out;
}

std::string Certificate::subjectText() const {
    // The extra byte holds the terminating zero; OpenSSL cuts a longer subject to fit the buffer.
    char buffer[kMaxCertificateTextLength + 1] = {};
    if (!X509_NAME_oneline(X509_get_subject_name(cert_.get()), buffer, sizeof buffer)) return {};
    return printableText(buffer);
}

std::chrono::system_clock::time_point Certificate::notBefore() const {
    return timeOf(X509_get0_notBefore(cert_.get()));
}

std::chrono::system_clock::time_point Certificate::notAfter() const {
    return timeOf(X509_get0_notAfter(cert_.get()));
}

bool Certificate::isValidAt(std::chrono::system_clock::time_point when) const {
    // Both ends of the period count as valid.
    return when >= notBefore() && when <= notAfter();
}

bool Certificate::matchesPrivateKey(const PrivateKey& key) const {
    detail::OpenSslErrorMark errorMark;
    return key.native() && X509_check_private_key(cert_.get(), key.native()) == 1;
}

bool Certificate::isSelfSigned() const {
    detail::OpenSslErrorMark errorMark;
    // Comparing names is cheap and settles most cases before the signature has to be verified.
    if (X509_NAME_cmp(X509_get_subject_name(cert_.get()), X509_get_issuer_name(cert_.get())) != 0) return false;
    // Kept in a local so that the native key stays alive through X509_verify. A key that is not
    // RSA is empty here and gives false.
    const PublicKey key = publicKey();
    return key.valid() && X509_verify(cert_.get(), key.native()) == 1;
}

}  // namespace arvane::opcua::crypto
