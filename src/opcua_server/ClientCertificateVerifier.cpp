/*
 * Builds a fixed trust list from the configured files and the quarantine's trusted entries, then
 * judges each presented certificate against it. Checks run in a set order, and a failed one goes
 * through refuse, which records the certificate and hands back the same status.
 */
#include "opcua_server/ClientCertificateVerifier.h"

#include <spdlog/spdlog.h>

#include "opcua/crypto/Certificate.h"
#include "opcua_server/ClientCertificateQuarantine.h"

namespace arvane::opcua_server {

using opcua::crypto::Certificate;
using opcua::crypto::printableText;

ClientCertificateVerifier::ClientCertificateVerifier(const std::vector<std::string>& configuredTrustList,
                                                     ClientCertificateQuarantine* quarantine)
    : quarantine_(quarantine) {
    for (const auto& file : configuredTrustList) {
        const auto certificate = Certificate::loadFile(file);
        if (!certificate) {
            spdlog::warn("[OpcUaServer] trusted client cert '{}' not readable — skipped.",
                         printableText(file));
            continue;
        }
        trust_.add(*certificate);
    }
    if (quarantine_) {
        for (const auto& der : quarantine_->trustedCertificates()) {
            // An entry that does not parse is left out of the list, and the rest still count.
            const auto certificate = Certificate::fromDer(der);
            if (certificate) trust_.add(*certificate);
        }
    }
}

std::uint32_t ClientCertificateVerifier::verify(std::span<const std::uint8_t> certificateDer,
                                                std::chrono::system_clock::time_point now) const {
    // Returns directly instead of through refuse, as there are no bytes to fingerprint or record.
    if (certificateDer.empty()) return certificate_status::BadCertificateInvalid;
    const auto certificate = Certificate::fromDerChain(certificateDer);
    if (!certificate) return refuse(certificate_status::BadCertificateInvalid, certificateDer);
    if (!trust_.trusts(*certificate)) return refuse(certificate_status::BadCertificateUntrusted, certificateDer);
    // Comes after the trust check, so a certificate that is both unknown and expired is answered
    // as untrusted; the time status is given only to one already in the list.
    if (!certificate->isValidAt(now)) return refuse(certificate_status::BadCertificateTimeInvalid, certificateDer);
    return certificate_status::Good;
}

std::uint32_t ClientCertificateVerifier::refuse(std::uint32_t status,
                                                std::span<const std::uint8_t> certificateDer) const {
    // Recording never turns a refusal into an acceptance.
    if (quarantine_) quarantine_->quarantineRejectedCertificate(certificateDer);
    return status;
}

}  // namespace arvane::opcua_server
