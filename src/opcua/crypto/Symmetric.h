#pragma once

#include <optional>
#include <span>

#include "opcua/crypto/Bytes.h"

namespace arvane::opcua::crypto {

inline constexpr std::size_t kHmacSha256Size = 32;
inline constexpr std::size_t kAesBlockSize = 16;

Bytes hmacSha256(ByteView key, ByteView data);
// Compares in constant time; a signature of the wrong length is false.
bool verifyHmacSha256(ByteView key, ByteView data, ByteView signature);

// AES-CBC without padding (the secure channel pads): the data length must be a
// multiple of 16, the key 16 or 32 bytes, the IV 16; false (data untouched) otherwise.
bool aesCbcEncryptInPlace(ByteView key, ByteView iv, std::span<std::uint8_t> data);
bool aesCbcDecryptInPlace(ByteView key, ByteView iv, std::span<std::uint8_t> data);
std::optional<Bytes> aesCbcEncrypt(ByteView key, ByteView iv, ByteView plain);
std::optional<Bytes> aesCbcDecrypt(ByteView key, ByteView iv, ByteView cipher);

Bytes sha1(ByteView data);
Bytes sha256(ByteView data);

// Constant-time equality of two byte strings of the same length; false otherwise.
bool constantTimeEquals(ByteView a, ByteView b);

}  // namespace arvane::opcua::crypto
