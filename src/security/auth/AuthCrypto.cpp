/*
 * Wraps OpenSSL's random source and PBKDF2 and decodes hex leniently, so that password hashes and
 * recovery-code hashes are derived the same way.
 */
#include "security/auth/AuthCrypto.h"

#include "core/base/Ascii.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace arvane::security::auth::authcrypto {
bool randomBytes(unsigned char* out, std::size_t length) {
    // RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
    return length == 0 || RAND_bytes(out, static_cast<int>(length)) == 1;
}

std::vector<unsigned char> fromHex(std::string_view hex) {
    std::vector<unsigned char> out;
    if (hex.size() < 2) return out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = core::hexDigitValue(hex[i]);
        const int lo = core::hexDigitValue(hex[i + 1]);
        // A bad pair still takes up its byte, so the output is half the input length, rounded
        // down: "4g7" gives the single byte 0.
        out.push_back(hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

bool pbkdf2Sha256(std::string_view password, const std::vector<unsigned char>& salt, unsigned char (&out)[32]) {
    // data() of an empty vector may be null, so an empty salt is passed as a real address with
    // length 0.
    static const unsigned char kNoSalt = 0;
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             salt.empty() ? &kNoSalt : salt.data(), static_cast<int>(salt.size()), 100000,
                             EVP_sha256(), sizeof out, out) == 1;
}

}  // namespace arvane::security::auth::authcrypto
