#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "opcua/crypto/Bytes.h"

struct evp_pkey_st;

namespace arvane::opcua::crypto {

// Files holding one key or one certificate are small; anything larger is refused unread.
inline constexpr std::size_t kMaxKeyOrCertificateFileBytes = 64 * 1024;

// An RSA public key. Copies share the same immutable key.
class PublicKey {
public:
    PublicKey() = default;
    explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

    bool valid() const { return key_ != nullptr; }
    int keyBits() const;
    std::size_t keyBytes() const { return static_cast<std::size_t>(keyBits() + 7) / 8; }
    // DER SubjectPublicKeyInfo, for comparing two keys.
    Bytes toDer() const;

    evp_pkey_st* native() const { return key_.get(); }

private:
    std::shared_ptr<evp_pkey_st> key_;
};

// An RSA private key. Copies share the same immutable key.
class PrivateKey {
public:
    static std::optional<PrivateKey> fromPem(std::string_view pem);
    static std::optional<PrivateKey> fromDer(ByteView der);
    // PEM or DER; files above kMaxKeyOrCertificateFileBytes are refused.
    static std::optional<PrivateKey> loadFile(const std::filesystem::path& path);
    static std::optional<PrivateKey> generateRsa(int bits = 2048);

    PublicKey publicKey() const { return PublicKey(key_); }
    int keyBits() const { return publicKey().keyBits(); }
    std::size_t keyBytes() const { return publicKey().keyBytes(); }
    // Unencrypted PKCS#8 PEM.
    std::string toPem() const;

    evp_pkey_st* native() const { return key_.get(); }

private:
    explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

namespace detail {
// Reads a whole small file; nullopt when it cannot be read or exceeds `maxBytes`.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t maxBytes);
}  // namespace detail

}  // namespace arvane::opcua::crypto
