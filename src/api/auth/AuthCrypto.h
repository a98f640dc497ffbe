#pragma once

// The primitives the authentication manager needs: the shared helpers of
// CryptoUtils plus the hex codec and PBKDF2 of stored password hashes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::api::authcrypto {

// n random bytes as 2n lower-case hex digits; throws std::runtime_error when
// the random source fails.
std::string randomHex(std::size_t bytes);
// Fills `out` from the random source; false when it fails.
bool randomBytes(unsigned char* out, std::size_t length);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256Hex(std::string_view text);
// Same length and bytes; the time depends on the lengths only.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Pairs of hex digits to bytes from the start; fewer than two characters give
// nothing and a final unpaired character is ignored. A pair that is not two
// hex digits gives the byte 0.
std::vector<unsigned char> fromHex(std::string_view hex);
std::string toHex(const unsigned char* data, std::size_t length);

// PBKDF2-HMAC-SHA256 with 100000 iterations into 32 bytes; false on failure.
bool pbkdf2Sha256(std::string_view password, const std::vector<unsigned char>& salt, unsigned char (&out)[32]);

}  // namespace arvane::api::authcrypto
