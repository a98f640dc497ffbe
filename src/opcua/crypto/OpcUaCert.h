#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "opcua/crypto/Bytes.h"

// The application-certificate helpers shared by the OPC UA server and the OPC
// UA device connections. Stateless; log lines carry "[OpcUaCert]".
namespace arvane::opcua::crypto::OpcUaCert {

// Where a certificate pair comes from decides what ensure may do with it.
enum class PairSource {
    // The gateway's own pair in its certificates folder: generated when missing,
    // regenerated when the two files do not belong together.
    Managed,
    // Paths an operator configured: only ever read. Missing or mismatched files are refused.
    Configured,
};

struct GeneratedCertificate {
    Bytes certificateDer;
    std::string privateKeyPem;
};

// True when a usable pair (a certificate and the private key that belongs to
// it) is at the two paths afterwards; every false is logged here. The
// existence checks raise std::filesystem::filesystem_error when the file
// system cannot answer (for example a folder without search permission).
// Calls are serialised process-wide, so concurrent callers of one pair agree.
bool ensureApplicationCertificate(const std::string& certPath, const std::string& keyPath,
                                  std::string_view applicationUri, std::string_view commonName, PairSource source);

// RSA-2048, SHA-256, subject O=Arvane + CN, five years, and exactly the
// extensions basic constraints, key usage, extended key usage and a subject
// alternative name holding the one URI. Touches no file.
std::optional<GeneratedCertificate> generateSelfSigned(std::string_view applicationUri, std::string_view commonName);

// The whole file; no value for an empty path, a missing file, anything that is
// not a regular file, or a file above 64 KiB (no certificate or key is that big).
std::optional<Bytes> readFileBytes(const std::string& path);

// SHA-256 of exactly these bytes as 64 lower-case hex digits; no value for empty input.
std::optional<std::string> sha256FingerprintHex(ByteView bytes);

// "/O=.../CN=..." of the first DER certificate in the bytes, printable ASCII and
// at most 511 characters; no value when the bytes hold no DER certificate.
std::optional<std::string> certificateSubject(ByteView bytes);

// The first URI of the subject alternative name, printable ASCII and at most 511
// characters; no value without a certificate or without a URI entry.
std::optional<std::string> certificateApplicationUri(ByteView bytes);

}  // namespace arvane::opcua::crypto::OpcUaCert
