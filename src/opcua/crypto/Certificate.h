#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/crypto/Bytes.h"
#include "opcua/crypto/RsaKey.h"

struct x509_st;

namespace arvane::opcua::crypto {

// Texts taken from a certificate end up in logs, JSON and the console; they are
// cut to this many characters.
inline constexpr std::size_t kMaxCertificateTextLength = 511;

// Keeps printable ASCII, writes every other byte as \xHH, and cuts the result
// to `maxLength` characters (never inside an escape).
std::string printableText(std::string_view raw, std::size_t maxLength = kMaxCertificateTextLength);

// One parsed X.509 certificate with its DER bytes. Copies share the parse.
class Certificate {
public:
    // Exactly one DER certificate, nothing after it.
    static std::optional<Certificate> fromDer(ByteView der);
    // The first certificate of a run of DER certificates (a sender certificate with its chain).
    static std::optional<Certificate> fromDerChain(ByteView der);
    static std::optional<Certificate> fromPem(std::string_view pem);
    // DER or PEM; files above kMaxKeyOrCertificateFileBytes are refused.
    static std::optional<Certificate> loadFile(const std::filesystem::path& path);

    const Bytes& der() const { return *der_; }
    // SHA-1 over the DER bytes: the thumbprint secure-channel headers carry.
    Bytes thumbprintSha1() const;
    std::string sha256FingerprintHex() const;

    PublicKey publicKey() const;
    int keyBits() const { return publicKey().keyBits(); }
    std::size_t keyBytes() const { return publicKey().keyBytes(); }

    // The first URI of the subject alternative name, byte for byte (compare it
    // with what a peer claims; show it through printableText).
    std::optional<std::string> applicationUri() const;
    std::vector<std::string> dnsNames() const;
    // Textual IPv4 ("192.0.2.1") or IPv6 addresses of the subject alternative name.
    std::vector<std::string> ipAddresses() const;
    // "/O=Arvane/CN=name" in the certificate's order, printable and capped.
    std::string subjectText() const;

    std::chrono::system_clock::time_point notBefore() const;
    std::chrono::system_clock::time_point notAfter() const;
    bool isValidAt(std::chrono::system_clock::time_point when) const;

    bool matchesPrivateKey(const PrivateKey& key) const;
    // Issuer equals subject and the certificate's own key verifies its signature.
    bool isSelfSigned() const;

    x509_st* native() const { return cert_.get(); }

private:
    Certificate(std::shared_ptr<x509_st> cert, Bytes der);
    std::shared_ptr<x509_st> cert_;
    std::shared_ptr<const Bytes> der_;
};

}  // namespace arvane::opcua::crypto
