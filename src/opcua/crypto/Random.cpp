/*
 * Draws random bytes from OpenSSL and sizes nonces by policy.
 */
#include "opcua/crypto/Random.h"

#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace arvane::opcua::crypto {

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count == 0) return out;
    // RAND_bytes takes an int, so a larger count is refused before the cast could change it.
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("the random source failed");
    return out;
}

Bytes createNonce(const SecurityPolicy& policy) { return randomBytes(policy.secureChannelNonceLength); }

}  // namespace arvane::opcua::crypto
