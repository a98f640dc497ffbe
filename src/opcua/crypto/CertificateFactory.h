#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/RsaKey.h"

namespace arvane::opcua::crypto {

// The two extension sets a self-signed application certificate can carry.
enum class CertificateProfile {
    // digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment and
    // keyCertSign (the certificate signs itself), serverAuth + clientAuth, key
    // identifiers, and every URI, DNS and IP entry requested.
    ApplicationInstance,
    // Exactly basic constraints "critical,CA:FALSE", key usage
    // "critical,digitalSignature,keyEncipherment,dataEncipherment", extended key
    // usage "serverAuth,clientAuth" and a subject alternative name with the one URI.
    Minimal,
};

struct SelfSignedRequest {
    std::string applicationUri;
    std::string commonName;
    std::string organization = "Arvane";
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;  // textual IPv4 or IPv6
    int keyBits = 2048;
    std::chrono::seconds lifetime{157680000};  // 1825 days
    CertificateProfile profile = CertificateProfile::ApplicationInstance;
};

struct CertificatePair {
    Certificate certificate;
    PrivateKey privateKey;
};

// A fresh RSA key and a certificate signed by it with SHA-256; an 8-byte random
// serial below 2^63. On failure `error` (when given) says which step failed.
std::optional<CertificatePair> createSelfSignedCertificate(const SelfSignedRequest& request,
                                                           std::string* error = nullptr);

// Writes the certificate as DER and the key as unencrypted PKCS#8 PEM, each
// complete-or-nothing, the key owner-only. Missing folders are created.
bool writeCertificatePair(const CertificatePair& pair, const std::filesystem::path& certificatePath,
                          const std::filesystem::path& privateKeyPath, std::string* error = nullptr);

}  // namespace arvane::opcua::crypto
