#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "opcua/crypto/TrustList.h"

namespace arvane::opcua_server {

class ClientCertificateQuarantine;

// OPC UA status codes of a certificate check.
namespace certificate_status {
inline constexpr std::uint32_t Good = 0x00000000;
inline constexpr std::uint32_t BadCertificateInvalid = 0x80120000;
inline constexpr std::uint32_t BadCertificateTimeInvalid = 0x80140000;
inline constexpr std::uint32_t BadCertificateUntrusted = 0x801A0000;
}  // namespace certificate_status

// Decides whether a client may open a secure channel with the certificate it
// presents, and sends every refused certificate to the quarantine. Built at
// each server start: the trust list is the readable certificates of the
// configured files (only ever read) followed by the quarantine's trusted
// entries, so an accepted certificate counts from the next start on.
class ClientCertificateVerifier final {
public:
    ClientCertificateVerifier(const std::vector<std::string>& configuredTrustList,
                              ClientCertificateQuarantine* quarantine);

    // Good, or the refusal: BadCertificateInvalid for bytes that are no
    // certificate, BadCertificateUntrusted for one not in the list, and
    // BadCertificateTimeInvalid for a trusted one outside its validity.
    // Every refusal of non-empty bytes is recorded in the quarantine.
    std::uint32_t verify(std::span<const std::uint8_t> certificateDer,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    std::size_t trustedCount() const { return trust_.size(); }

private:
    std::uint32_t refuse(std::uint32_t status, std::span<const std::uint8_t> certificateDer) const;

    opcua::crypto::TrustList trust_;
    ClientCertificateQuarantine* quarantine_;
};

}  // namespace arvane::opcua_server
