#pragma once

#include <optional>

#include "opcua/crypto/Bytes.h"
#include "opcua/crypto/RsaKey.h"
#include "opcua/crypto/SecurityPolicy.h"

namespace arvane::opcua::crypto {

// RSA signatures over SHA-256: PKCS#1 v1.5, or PSS with MGF1-SHA256 and a
// 32-byte salt. The signature is as long as the key's modulus.
std::optional<Bytes> rsaSign(AsymmetricSignatureAlgorithm algorithm, const PrivateKey& key, ByteView data);
bool rsaVerify(AsymmetricSignatureAlgorithm algorithm, const PublicKey& key, ByteView data, ByteView signature);

// RSA-OAEP (SHA-1, or SHA-256 with MGF1-SHA256; no label) over as many blocks
// as the plain text needs: each asymmetricPlainTextBlockSize bytes become one
// modulus-sized block. Decryption wants a whole number of blocks.
std::optional<Bytes> rsaEncrypt(AsymmetricEncryptionAlgorithm algorithm, const PublicKey& key, ByteView plain);
std::optional<Bytes> rsaDecrypt(AsymmetricEncryptionAlgorithm algorithm, const PrivateKey& key, ByteView cipher);

}  // namespace arvane::opcua::crypto
