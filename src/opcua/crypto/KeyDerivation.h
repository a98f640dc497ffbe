#pragma once

#include <cstddef>

#include "opcua/crypto/Bytes.h"
#include "opcua/crypto/SecurityPolicy.h"

namespace arvane::opcua::crypto {

// P_SHA256 of TLS 1.2 (RFC 5246 §5): HMAC-SHA256 keyed with `secret`, expanded
// over `seed` until `length` bytes are produced.
Bytes pSha256(ByteView secret, ByteView seed, std::size_t length);

struct SymmetricKeys {
    Bytes signingKey;
    Bytes encryptingKey;
    Bytes initializationVector;
};

// `client` holds the keys the client signs and encrypts its own messages with
// (and the server checks them with); `server` the reverse.
struct ChannelKeys {
    SymmetricKeys client;
    SymmetricKeys server;
};

// Client keys come from P_SHA256(serverNonce, clientNonce), server keys from
// P_SHA256(clientNonce, serverNonce); each output splits into signing key,
// encrypting key and IV with the policy's lengths. Everything is empty for None.
ChannelKeys deriveChannelKeys(const SecurityPolicy& policy, ByteView clientNonce, ByteView serverNonce);

}  // namespace arvane::opcua::crypto
