#pragma once

#include <cstddef>

#include "opcua/crypto/Bytes.h"
#include "opcua/crypto/SecurityPolicy.h"

namespace arvane::opcua::crypto {

// Bytes from the cryptographic random source; throws std::runtime_error only
// when the source fails (a nonce must never be made up).
Bytes randomBytes(std::size_t count);

// A fresh secure-channel nonce of the policy's length (empty for None).
Bytes createNonce(const SecurityPolicy& policy);

}  // namespace arvane::opcua::crypto
