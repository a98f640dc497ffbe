#pragma once

// The primitives of stored password hashes and two-step secrets that
// CryptoUtils does not offer: raw random bytes, the lenient hex decoder and
// PBKDF2. Hex, SHA-256 and comparisons come from CryptoUtils.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::security::auth::authcrypto {

// Fills `out` from the random source; false when it fails.
bool randomBytes(unsigned char* out, std::size_t length);

// Pairs of hex digits to bytes from the start; fewer than two characters give
// nothing and a final unpaired character is ignored. A pair that is not two
// hex digits gives the byte 0.
std::vector<unsigned char> fromHex(std::string_view hex);

// PBKDF2-HMAC-SHA256 with 100000 iterations into 32 bytes; false on failure.
bool pbkdf2Sha256(std::string_view password, const std::vector<unsigned char>& salt, unsigned char (&out)[32]);

}  // namespace arvane::security::auth::authcrypto
