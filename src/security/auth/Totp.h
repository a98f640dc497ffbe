#pragma once

// One-time codes (RFC 4226 HOTP, RFC 6238 TOTP), base-32 secrets (RFC 4648),
// provisioning URIs and recovery codes. Stateless; the caller passes the time.
// OpenSSL and random-source failures throw std::runtime_error ("[Totp] ...");
// malformed input gives an empty optional.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::security::auth::totp {

enum class HashAlgorithm : int { Sha1 = 0, Sha256 = 1, Sha512 = 2 };

using Bytes = std::vector<unsigned char>;

std::uint32_t hotp(const unsigned char* key, std::size_t keyLength, std::uint64_t counter, int digits,
                   HashAlgorithm algorithm = HashAlgorithm::Sha1);
std::uint64_t timeStep(std::int64_t unixSeconds, int periodSeconds);
std::string formatCode(std::uint32_t value, int digits);
// The lowest accepted step among T-1, T, T+1 (30 s, SHA-1, 6 digits) that is
// above `lastAcceptedStep`; every candidate is always computed and compared.
std::optional<std::uint64_t> verifyTotp(const Bytes& secret, std::string_view code, std::int64_t unixNow,
                                        std::uint64_t lastAcceptedStep);
Bytes generateSecret();
std::string base32Encode(const Bytes& bytes);
std::optional<Bytes> base32Decode(std::string_view text);
std::string uriEncode(std::string_view text);
std::string otpauthUri(std::string_view issuer, std::string_view accountName, std::string_view secretText);
std::string generateRecoveryCode();
std::optional<std::string> normalizeCode(std::string_view entered);
std::optional<std::string> normalizeRecoveryCode(std::string_view entered);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace arvane::security::auth::totp
