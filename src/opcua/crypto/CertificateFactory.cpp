/*
 * Creates an RSA key with a self-signed certificate for it, and stores such a pair on disk as a
 * separate step. The request's names are checked before the slow key generation. The certificate
 * is then filled in, given its extensions and signed last, since the signature covers all that was
 * set before. It is finally encoded and parsed again, so callers get an ordinary Certificate.
 * Failures leave a text in the optional error string.
 */
#include "opcua/crypto/CertificateFactory.h"
#include "opcua/crypto/detail/OpenSslErrors.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <memory>

#include "core/base/AtomicFile.h"

namespace arvane::opcua::crypto {
namespace {

// Returns false in every case, so a caller can report and leave in one statement. A null error
// just drops the text.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// The same for functions that return an optional.
std::nullopt_t failed(std::string* error, std::string text) {
    fail(error, std::move(text));
    return std::nullopt;
}

// The value is in OpenSSL's configuration syntax. The certificate stands as both issuer and
// subject in the context, and identifiers derived from its key need the public key to be set
// already.
bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    // X509_add_ext stores a copy, so ext is freed whether or not it was added.
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// Entries of a subject alternative name are comma separated in the
// configuration syntax, so a value holding one could smuggle in another entry.
bool safeAltNameValue(const std::string& value) {
    if (value.empty()) return false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ',' || byte < 0x21 || byte > 0x7e) return false;
    }
    return true;
}

bool setSerial(X509* cert, std::string* error) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(error, "RAND_bytes failed while generating a serial number.");
    // Keeps the number below 2^63, so 0xff in front becomes 0x7f. DER integers are signed, and a
    // set top bit would cost an extra zero byte.
    bytes[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
    if (!bn) return fail(error, "BN_bin2bn failed while generating a serial number.");
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn.get(), nullptr);
    if (!serial) return fail(error, "BN_to_ASN1_INTEGER failed while generating a serial number.");
    // The certificate takes a copy of the serial, so this one is freed on both outcomes.
    const bool set = X509_set_serialNumber(cert, serial) == 1;
    ASN1_INTEGER_free(serial);
    return set || fail(error, "X509_set_serialNumber failed.");
}

std::string altNames(const SelfSignedRequest& request) {
    std::string names = "URI:" + request.applicationUri;
    if (request.profile == CertificateProfile::ApplicationInstance) {
        for (const auto& dns : request.dnsNames) names += ",DNS:" + dns;
        for (const auto& ip : request.ipAddresses) names += ",IP:" + ip;
    }
    return names;
}

bool addExtensions(X509* cert, const SelfSignedRequest& request) {
    if (request.profile == CertificateProfile::Minimal) {
        return addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
               addExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment,dataEncipherment") &&
               addExtension(cert, NID_ext_key_usage, "serverAuth,clientAuth") &&
               addExtension(cert, NID_subject_alt_name, altNames(request));
    }
    // The subject key identifier has to precede the authority key identifier: the latter takes its
    // keyid from the issuer's identifier, and the issuer is this same certificate. The chain stops
    // at the first extension that fails.
    return addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
           addExtension(cert, NID_key_usage,
                        "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
           addExtension(cert, NID_ext_key_usage, "serverAuth,clientAuth") &&
           addExtension(cert, NID_subject_key_identifier, "hash") &&
           addExtension(cert, NID_authority_key_identifier, "keyid:always") &&
           addExtension(cert, NID_subject_alt_name, altNames(request));
}

}  // namespace

std::optional<CertificatePair> createSelfSignedCertificate(const SelfSignedRequest& request, std::string* error) {
    detail::OpenSslErrorMark errorMark;
    if (!safeAltNameValue(request.applicationUri)) {
        return failed(error, "the application URI must be non-empty printable text without spaces or commas.");
    }
    for (const auto& value : request.dnsNames)
        if (!safeAltNameValue(value)) return failed(error, fmt::format("unusable DNS name '{}'.", value));
    for (const auto& value : request.ipAddresses)
        if (!safeAltNameValue(value)) return failed(error, fmt::format("unusable IP address '{}'.", value));

    auto key = PrivateKey::generateRsa(request.keyBits);
    if (!key) return failed(error, fmt::format("RSA-{} key generation failed.", request.keyBits));

    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert) return failed(error, "X509_new failed.");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    if (!setSerial(cert.get(), error)) return std::nullopt;
    // The offsets are seconds from now: 0 makes the certificate valid at once, and a count of
    // 86400 would end it a day later.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(request.lifetime.count()));
    X509_set_pubkey(cert.get(), key->native());
    // This name belongs to the certificate: the entries are added in place, and it must not be
    // freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* organization = reinterpret_cast<const unsigned char*>(request.organization.c_str());
    const auto* commonName = reinterpret_cast<const unsigned char*>(request.commonName.c_str());
    // The first -1 has OpenSSL read up to the terminating zero, the second appends the entry, so O
    // comes before CN. Using the finished name as issuer too is what Certificate::isSelfSigned
    // looks for.
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, organization, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return failed(error, "the certificate subject could not be set.");
    if (!addExtensions(cert.get(), request))
        return failed(error,
                    "failed to add one or more required X.509v3 extensions "
                    "(BasicConstraints/KeyUsage/ExtendedKeyUsage/SubjectAltName).");
    // X509_sign returns the signature's size on success, so anything above zero is good.
    if (X509_sign(cert.get(), key->native(), EVP_sha256()) <= 0) return failed(error, "X509_sign failed.");

    unsigned char* out = nullptr;
    const int length = i2d_X509(cert.get(), &out);
    if (length <= 0) return failed(error, "i2d_X509 (DER encoding) failed.");
    // Copied out before OpenSSL's buffer is released on the next line.
    const Bytes der(out, out + length);
    OPENSSL_free(out);
    auto parsed = Certificate::fromDer(der);
    if (!parsed) return failed(error, "i2d_X509 (DER encoding) failed.");
    return CertificatePair{std::move(*parsed), std::move(*key)};
}

bool writeCertificatePair(const CertificatePair& pair, const std::filesystem::path& certificatePath,
                          const std::filesystem::path& privateKeyPath, std::string* error) {
    // Encoded before the disk is touched, so a key that cannot be encoded leaves no files or
    // directories behind.
    const std::string pem = pair.privateKey.toPem();
    if (pem.empty()) return fail(error, "failed to PEM-encode the private key.");
    try {
        for (const auto& path : {certificatePath, privateKeyPath})
            if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        const Bytes& der = pair.certificate.der();
        // The key goes first: a certificate on disk without its key is what a torn pair looks like.
        core::atomicWriteFile(privateKeyPath, pem, true);
        core::restrictOwnerOnly(privateKeyPath);
        core::atomicWriteFile(certificatePath,
                              std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    } catch (const std::exception& e) {
        // Turns an exception from the file steps into the usual false with a text. Nothing is
        // rolled back: if writing the certificate fails, the key file written before it stays.
        return fail(error, e.what());
    }
    return true;
}

}  // namespace arvane::opcua::crypto
