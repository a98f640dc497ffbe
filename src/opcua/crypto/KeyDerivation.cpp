/*
 * Expands two exchanged nonces into the key material for both channel directions.
 * deriveChannelKeys runs splitKeys twice with secret and seed swapped, and splitKeys cuts one
 * pSha256 stream into consecutive pieces. Both ends must use the same lengths and nonce order, or
 * their keys differ.
 */
#include "opcua/crypto/KeyDerivation.h"

#include <algorithm>

#include "opcua/crypto/Symmetric.h"

namespace arvane::opcua::crypto {

Bytes pSha256(ByteView secret, ByteView seed, std::size_t length) {
    Bytes out;
    // Blocks are 32 bytes, so the last one can overshoot by up to 31: for length 80 the loop makes
    // 96 bytes and resize drops 16.
    out.reserve(length + 32);
    // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output blocks are HMAC(secret, A(i) + seed).
    Bytes a(seed.begin(), seed.end());
    Bytes input;
    while (out.size() < length) {
        a = hmacSha256(secret, a);
        input.assign(a.begin(), a.end());
        input.insert(input.end(), seed.begin(), seed.end());
        const Bytes block = hmacSha256(secret, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

namespace {

SymmetricKeys splitKeys(const SecurityPolicy& policy, ByteView secret, ByteView seed) {
    const std::size_t sig = policy.symmetricSignatureKeyLength;
    const std::size_t enc = policy.symmetricEncryptionKeyLength;
    const std::size_t iv = policy.symmetricBlockSize;
    // The cutting order is fixed: with lengths 32, 32 and 16 the pieces are bytes 0-31, 32-63 and
    // 64-79.
    const Bytes material = pSha256(secret, seed, sig + enc + iv);
    SymmetricKeys keys;
    keys.signingKey.assign(material.begin(), material.begin() + static_cast<std::ptrdiff_t>(sig));
    keys.encryptingKey.assign(material.begin() + static_cast<std::ptrdiff_t>(sig),
                              material.begin() + static_cast<std::ptrdiff_t>(sig + enc));
    keys.initializationVector.assign(material.begin() + static_cast<std::ptrdiff_t>(sig + enc), material.end());
    return keys;
}

}  // namespace

ChannelKeys deriveChannelKeys(const SecurityPolicy& policy, ByteView clientNonce, ByteView serverNonce) {
    if (policy.isNone()) return {};
    return ChannelKeys{splitKeys(policy, serverNonce, clientNonce), splitKeys(policy, clientNonce, serverNonce)};
}

}  // namespace arvane::opcua::crypto
