/*
 * Supplies random bytes, hashing, constant-time comparison, hex coding and PBKDF2 for
 * authentication. Much of it passes straight on to CryptoUtils; the random fill and the key
 * derivation call OpenSSL directly, and the hex decoder is written out here.
 */
#include "api/auth/AuthCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "security/CryptoUtils.h"

namespace arvane::api::authcrypto {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toHex(const unsigned char* data, std::size_t length) { return CryptoUtils::toHex(data, length); }

bool randomBytes(unsigned char* out, std::size_t length) {
    // Zero bytes succeed without a call, so `out` is not touched then. The length must fit an int.
    return length == 0 || RAND_bytes(out, static_cast<int>(length)) == 1;
}

std::string randomHex(std::size_t bytes) { return CryptoUtils::randomHex(bytes); }

std::string sha256Hex(std::string_view text) { return CryptoUtils::sha256Hex(text); }

bool constantTimeEquals(std::string_view a, std::string_view b) { return CryptoUtils::constantTimeEquals(a, b); }

std::vector<unsigned char> fromHex(std::string_view hex) {
    std::vector<unsigned char> out;
    if (hex.size() < 2) return out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        // A bad pair still gives a byte, so later pairs keep their place: "4fzz10" becomes 4f 00
        // 10.
        out.push_back(hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

bool pbkdf2Sha256(std::string_view password, const std::vector<unsigned char>& salt, unsigned char (&out)[32]) {
    // data() of an empty vector may be null; this gives OpenSSL a valid address to go with the
    // length 0.
    static const unsigned char kNoSalt = 0;
    // `out` is a reference to an array, so sizeof gives 32 and not the size of a pointer. Changing
    // the iteration count or the digest would stop existing password hashes from matching.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             salt.empty() ? &kNoSalt : salt.data(), static_cast<int>(salt.size()), 100000,
                             EVP_sha256(), sizeof out, out) == 1;
}

}  // namespace arvane::api::authcrypto
