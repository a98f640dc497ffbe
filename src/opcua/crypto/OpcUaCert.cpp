/*
 * Puts a matching certificate and private key on disk and reads facts out of certificate bytes.
 * ensureApplicationCertificate checks an existing pair by loading both files; for a managed pair
 * that is missing or mismatched it calls generateSelfSigned and then writePair. A process-wide
 * mutex covers that whole sequence. The reading helpers at the end take no lock and report failure
 * as an empty optional without logging.
 */
#include "opcua/crypto/OpcUaCert.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/CertificateFactory.h"
#include "opcua/crypto/RsaKey.h"
#include "opcua/crypto/Symmetric.h"

namespace arvane::opcua::crypto::OpcUaCert {
namespace {

namespace fs = std::filesystem;

std::string shown(const std::string& path) { return printableText(path); }

// Device connections that start together share one managed pair; two
// generations at once could leave one's certificate beside the other's key.
std::mutex ensureMutex;

// Why two files do not make a usable pair, or empty when they do.
std::string pairProblem(const std::string& certPath, const std::string& keyPath) {
    // The returned text is placed into the caller's log line, so each one reads as a clause. Both
    // files must parse before they are compared.
    const auto certificate = Certificate::loadFile(certPath);
    if (!certificate) return "the certificate file holds no readable certificate";
    const auto key = PrivateKey::loadFile(keyPath);
    if (!key) return "the key file holds no readable unencrypted RSA private key";
    if (!certificate->matchesPrivateKey(*key)) return "the private key does not belong to the certificate";
    return {};
}

bool createParent(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name such as "own.der" has no parent path; it lands in the current directory and
    // there is nothing to create.
    if (parent.empty()) return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    // The error code decides, not the return value: create_directories also returns false when the
    // folder already exists, which is fine here.
    if (ec) {
        spdlog::error("[OpcUaCert] cannot create directory '{}': {}", shown(parent.string()), ec.message());
        return false;
    }
    return true;
}

bool writePair(const std::string& certPath, const std::string& keyPath, const GeneratedCertificate& generated) {
    if (!createParent(certPath) || !createParent(keyPath)) return false;
    // The key goes first and both files are replaced whole: a crash in between
    // leaves a pair that fails the pair check, and the next start generates again.
    try {
        core::atomicWriteFile(keyPath, generated.privateKeyPem, true);
    } catch (const std::exception& e) {
        spdlog::error("[OpcUaCert] failed writing private key to '{}': {}", shown(keyPath), e.what());
        return false;
    }
    core::restrictToOwner(keyPath);
    try {
        const auto& der = generated.certificateDer;
        // DER can contain zero bytes, so the view is built from pointer and size instead of
        // relying on a terminator.
        core::atomicWriteFile(certPath, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    } catch (const std::exception&) {
        // The new key is already in place here, so an older certificate no longer matches it. The
        // next managed call finds that, or the missing certificate, and generates again.
        spdlog::error("[OpcUaCert] failed writing certificate to '{}'.", shown(certPath));
        return false;
    }
    return true;
}

}  // namespace

bool ensureApplicationCertificate(const std::string& certPath, const std::string& keyPath,
                                  std::string_view applicationUri, std::string_view commonName, PairSource source) {
    if (certPath.empty() || keyPath.empty()) {
        spdlog::error("[OpcUaCert] cannot ensure an application certificate — certPath/keyPath must both be non-empty.");
        return false;
    }
    // Held from the existence checks until both files are written, so a second caller waits and
    // then reuses the finished pair instead of generating its own.
    std::lock_guard lock(ensureMutex);
    const bool certExists = fs::exists(certPath);
    const bool keyExists = fs::exists(keyPath);
    if (certExists && keyExists) {
        const std::string problem = pairProblem(certPath, keyPath);
        if (problem.empty()) {
            spdlog::info("[OpcUaCert] reusing existing application certificate '{}' / '{}'.", shown(certPath),
                         shown(keyPath));
            return true;
        }
        // Must stay ahead of the generation below, which overwrites both paths and would destroy
        // an operator's files.
        if (source == PairSource::Configured) {
            spdlog::error(
                "[OpcUaCert] the configured application certificate '{}' and key '{}' are not a usable pair: {}. "
                "Configured files are never replaced — fix them, or clear certPath/keyPath to use the managed pair.",
                shown(certPath), shown(keyPath), problem);
            return false;
        }
        spdlog::warn("[OpcUaCert] the managed application certificate '{}' and key '{}' are not a usable pair: {} — "
                     "generating a new pair.",
                     shown(certPath), shown(keyPath), problem);
    } else if (source == PairSource::Configured) {
        spdlog::error(
            "[OpcUaCert] the configured application certificate '{}' or key '{}' does not exist. Configured files "
            "are never generated — provide both, or clear certPath/keyPath to use the managed pair.",
            shown(certPath), shown(keyPath));
        return false;
    }

    // Only a managed pair gets this far: with no files, with one of the two, or with two that do
    // not match. A single leftover file is replaced too, because a new key needs a new
    // certificate.
    const auto generated = generateSelfSigned(applicationUri, commonName);
    if (!generated) return false;
    if (!writePair(certPath, keyPath, *generated)) return false;
    spdlog::warn(
        "[OpcUaCert] generated self-signed OPC-UA application certificate → '{}' (applicationUri='{}', "
        "commonName='{}'). Replace with a CA-issued or manually provisioned certificate if this gateway must "
        "interoperate with a site's own PKI policy.",
        shown(certPath), printableText(applicationUri), printableText(commonName));
    return true;
}

std::optional<GeneratedCertificate> generateSelfSigned(std::string_view applicationUri, std::string_view commonName) {
    // Key size and lifetime stay at the request's defaults, 2048 bits and 157680000 seconds (1825
    // days of 86400). The Minimal profile carries just the one URI, so the DNS and IP lists stay
    // empty.
    SelfSignedRequest request;
    request.applicationUri = std::string(applicationUri);
    request.commonName = std::string(commonName);
    request.profile = CertificateProfile::Minimal;
    std::string error;
    const auto pair = createSelfSignedCertificate(request, &error);
    if (!pair) {
        spdlog::error("[OpcUaCert] {}", error);
        return std::nullopt;
    }
    GeneratedCertificate out{pair->certificate.der(), pair->privateKey.toPem()};
    // toPem reports failure as an empty string; without this check an empty key file would be
    // written beside a good certificate.
    if (out.privateKeyPem.empty()) {
        spdlog::error("[OpcUaCert] failed to PEM-encode the generated private key.");
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> readFileBytes(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // The size limit is checked before the content is read, so a path to a huge file costs no
    // memory.
    const auto content = detail::readSmallFile(path, kMaxKeyOrCertificateFileBytes);
    if (!content) return std::nullopt;
    return toBytes(*content);
}

std::optional<std::string> sha256FingerprintHex(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    // Turns a failing hash into an empty result, so callers handle one kind of failure and need no
    // handler of their own.
    try {
        return hexLower(sha256(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> certificateSubject(ByteView bytes) {
    const auto certificate = Certificate::fromDerChain(bytes);
    if (!certificate) return std::nullopt;
    std::string subject = certificate->subjectText();
    // A certificate whose subject text is empty gives no value, so a returned string has at least
    // one character.
    if (subject.empty()) return std::nullopt;
    return subject;
}

std::optional<std::string> certificateApplicationUri(ByteView bytes) {
    const auto certificate = Certificate::fromDerChain(bytes);
    if (!certificate) return std::nullopt;
    const auto uri = certificate->applicationUri();
    if (!uri) return std::nullopt;
    // The URI is text taken from the certificate, so it goes through printableText before it is
    // handed out.
    return printableText(*uri);
}

}  // namespace arvane::opcua::crypto::OpcUaCert
